// The query template's encoding. The gateway reads the template as code page
// 1251; a template saved by a UTF-8 editor would reach the database as
// mojibake without a word, so the platform says so, or converts it when the
// setting CDL_TEMPLATE_CHARSET=UTF-8 asks for that.
#include <string>

#include "host/templatetext.h"
#include "platform/Charset.h"
#include "platform/Explanations.h"
#include "platform/Settings.h"

namespace host {

bool adoptTemplateText(std::string& text) {
    std::optional<platform::OutputCharset> charset;
    if (auto setting = platform::settingText("CDL_TEMPLATE_CHARSET")) {
        charset = platform::parseOutputCharset(*setting);
        if (!charset) {
            platform::reportMalformedSetting("CDL_TEMPLATE_CHARSET", *setting,
                                             "the default (code page 1251, with a warning for UTF-8)");
        }
    }
    if (charset == platform::OutputCharset::cp1251) return true;
    if (!charset) {
        if (auto at = platform::firstUtf8Sequence(text)) {
            platform::explain(
                "The template looks like UTF-8 text (from line %zu, column %zu) but is read as code page "
                "1251: convert it with iconv -f UTF-8 -t CP1251, or set CDL_TEMPLATE_CHARSET=UTF-8",
                at->line, at->column);
        }
        return true;
    }
    platform::Cp1251Conversion converted = platform::utf8ToCp1251(text);
    switch (converted.failure) {
    case platform::Cp1251Conversion::Failure::none: text = std::move(converted.text); return true;
    case platform::Cp1251Conversion::Failure::malformed:
        platform::explain(
            "The template is not UTF-8 text at line %zu, column %zu, although CDL_TEMPLATE_CHARSET=UTF-8 "
            "says it is",
            converted.at.line, converted.at.column);
        return false;
    case platform::Cp1251Conversion::Failure::unrepresentable:
        platform::explain(
            "The template's character U+%04X at line %zu, column %zu has no place in code page "
            "1251",
            static_cast<unsigned>(converted.character), converted.at.line, converted.at.column);
        return false;
    }
    return false;
}

}  // namespace host
