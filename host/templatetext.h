// The query template's text, as the platform takes it. Implemented in
// platform/TemplateText.cpp, for every system alike.
#pragma once

#include <string>

namespace host {

// The query template as read, handed to the platform before it is used: the
// platform warns on the error channel when the text looks like UTF-8, or
// converts it in place to code page 1251 when its setting says that the
// template is UTF-8. False when the text cannot be used; the reason is then on
// the error channel and `text` is not to be used.
bool adoptTemplateText(std::string& text);

}  // namespace host
