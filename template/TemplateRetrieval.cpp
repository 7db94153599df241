#include "template/TemplateRetrieval.h"

#include <cstring>
#include <new>

#include "host/cordale.h"
#include "host/os.h"

namespace quillon {

std::string remoteTemplatePath(const std::string& pipeName, const std::string& configFileName) {
    return "TM_SERVER\\" + pipeName + "\\" + configFileName;
}

namespace {

// The local copy could not be read, or its text not taken as a template: one
// message for the operator either way.
void reportReadError() { e_printf("Ошибка чтения файла '%s'", kLocalTemplateName); }

// Fetches the template into the local copy, reads it and deletes the copy. The
// caller holds the working directory's lock throughout.
std::optional<std::string> fetchAndRead(const std::string& machineName, const std::string& remotePath) {
    char errorText[512] = "";
    CdlHandle server = cdlConnect(machineName.c_str(), 0, errorText, sizeof errorText);
    if (server == 0) {
        e_printf("Не удалось присоединиться с серверу конфигурации на компьютере '%s'", machineName.c_str());
        return std::nullopt;
    }
    int fetched =
        cdlFileGet(server, remotePath.c_str(), kLocalTemplateName, 60000, 0, 0, errorText, sizeof errorText);
    if (fetched == 0) {
        errorText[sizeof errorText - 1] = '\0';
        e_printf("Не удалось получить файл %s на компьютере '%s' (%s)!\n", remotePath.c_str(),
                 machineName.c_str(), errorText);
        cdlDisconnect(server);
        return std::nullopt;
    }
    cdlDisconnect(server);

    std::string text;
    try {
        auto file = host::LocalFile::openForReading(kLocalTemplateName);
        if (!file) {
            e_printf("Ошибка открытия файла '%s'", kLocalTemplateName);
            return std::nullopt;
        }
        std::int64_t length = file->length();
        if (length > 0) {
            text.resize(static_cast<std::size_t>(length));
            std::int64_t got = file->read(text.data(), text.size());
            if (got < 0) {
                // Not a case of its own for the operator: the copy stays, as
                // after a failed open, so that it can be looked at.
                reportReadError();
                return std::nullopt;
            }
            text.resize(static_cast<std::size_t>(got));
        } else if (length < 0) {
            reportReadError();
            return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        // No room for the text: the copy goes, and start-up ends with the
        // out-of-memory message.
        host::deleteLocalFile(kLocalTemplateName);
        throw;
    }
    host::deleteLocalFile(kLocalTemplateName);
    return text;
}

}  // namespace

std::optional<std::string> retrieveTemplate(const std::string& machineName, const std::string& pipeName,
                                            const std::string& configFileName) {
    std::optional<std::string> text;
    {
        host::WorkingDirectoryLock lock;
        if (lock.state() == host::WorkingDirectoryLock::State::abandoned) return std::nullopt;
        text = fetchAndRead(machineName, remoteTemplatePath(pipeName, configFileName));
    }
    if (!text) return text;
    // The template ends at its first NUL byte.
    if (std::size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    if (!host::adoptTemplateText(*text)) {
        reportReadError();
        return std::nullopt;
    }
    m_printf("Используется файл с SQL-запросом: '%s'\n", configFileName.c_str());
    return text;
}

}  // namespace quillon
