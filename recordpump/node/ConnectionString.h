// Editing of OLE DB and ODBC connection strings: key=value items separated by ";" and
// usually one blank. The single-key functions find a key by its first exact
// (case-sensitive) occurrence; the credential functions know every spelling of a
// credential key in any letter case and blanks: "User Id", "UID", "User", "Password",
// "PWD" and "Integrated Security". A value in braces or quotes may hold ";".
#pragma once

#include "tools/utils/QOString.h"

extern const char* const kUserIdKey; // "User Id="
extern const char* const kPasswordKey; // "Password="
extern const char* const kIntegratedSecurityKey; // "Integrated Security="
extern const char* const kConnectTimeoutKey; // "Connect Timeout="
extern const char* const kProviderKey; // "Provider="

// Removes the item through its ";" and one blank after it; an item with no ";" after
// it stays.
void RemoveConnectionStringItem(QOString& text, const char* key);
// A copy without any credential item, wherever it stands: an item before a ";" goes
// through the ";" and one blank, the last one with the separator before it.
QOString StripConnectionStringCredentials(const QOString& text);
// The item's value up to the next ";" or the end; empty when absent.
QOString GetConnectionStringItem(const QOString& text, const char* key);
// "; " (unless the text is empty), key and value; nothing for an empty value.
void AppendConnectionStringItem(QOString& text, const char* key, const QOString& value);
// The target without its own credentials, with the source's credential items that
// have a value appended in the source's order and spelling, and the target's time-out
// item moved to the end.
void CopyConnectionStringCredentials(const QOString& source, QOString& target);
