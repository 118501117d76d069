// Editing of OLE DB connection strings: key=value items separated by ";" and usually
// one blank. Keys are found by their first exact (case-sensitive) occurrence.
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
// A copy without its user-id, password and integrated-security items.
QOString StripConnectionStringCredentials(const QOString& text);
// The item's value up to the next ";" or the end; empty when absent.
QOString GetConnectionStringItem(const QOString& text, const char* key);
// "; " (unless the text is empty), key and value; nothing for an empty value.
void AppendConnectionStringItem(QOString& text, const char* key, const QOString& value);
// The target without its own credentials, with the source's appended and the
// target's time-out item moved to the end.
void CopyConnectionStringCredentials(const QOString& source, QOString& target);
