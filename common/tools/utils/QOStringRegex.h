// QOStringRegex: replacement of regular-expression matches in a QOString, apart from
// QOString.h so that only the few files that match expressions compile <regex>.
#pragma once

#include <regex>

#include "tools/utils/QOString.h"

// Replaces every match of the expression in text by the replacement; the search
// resumes after the inserted text.
void ReplaceAllMatches(QOString& text, const std::regex& expression, const char* replacement);
