// One real database behind the driver manager, as the shared session tests
// see it. Each test program defines its backend and instantiates the bodies.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace quillon::test {

class Backend {
public:
    virtual ~Backend() = default;

    // The connect string of a database for this test, writable.
    virtual std::string connectString() const = 0;
    // The same database through the connect-string option that makes the
    // driver refuse writes.
    virtual std::string readOnlyConnectString() const = 0;
    // A connect string whose open fails, and the SQLSTATE it fails with.
    virtual std::string unreachableConnectString() const = 0;
    virtual std::string unreachableState() const = 0;
};

using BackendFactory = std::unique_ptr<Backend> (*)();

// Copies of the test text name their backend in the test name.
struct NamedBackend {
    const char* name;
    BackendFactory make;
};

inline void PrintTo(const NamedBackend& backend, std::ostream* out) { *out << backend.name; }

inline std::string backendName(const testing::TestParamInfo<NamedBackend>& info) { return info.param.name; }

class SessionBodies : public testing::TestWithParam<NamedBackend> {
protected:
    void SetUp() override;

    // A table of this test alone, dropped when the test begins: the server's
    // database is shared by tests that may run side by side.
    std::string table;
    std::unique_ptr<Backend> backend;
};

}  // namespace quillon::test
