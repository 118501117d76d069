// The texts a log acquisition module names its data source with: the default
// data-source name, the installation's connection string, the quoted tree form, and
// the text it connects with.
#pragma once

#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

// Fixed by the first of set or read: later sets do nothing. Null gives "".
void SetDefaultDataSourceName(const char* name);
// Unless set before, the computer name followed by "_VANTORO".
QOString DefaultDataSourceName();

// The installation's connection string with "; Connect Timeout=<seconds>" appended and
// its provider item removed; "" when the settings cannot be read. Never fails.
QOString BuildConnectionString();
// The installation's connection string as it stands; "" when it cannot be read.
QOString InstallationConnectionString();

// A text the tree cannot hold as a quoted value: a double quote no backslash pairs, or
// a final unpaired backslash.
class UnquotableDataSource : public QOXmsg
{
public:
    UnquotableDataSource();
    ~UnquotableDataSource() override;
};
// The text between double quotes; raises UnquotableDataSource rather than store a text that
// would read back as no value.
QOString QuoteValueText(const QOString& text);

// The -S switch: every module's check replaces its data-source text by the
// installation's string.
void SetForceDefaultDataSource(bool on);
bool ForceDefaultDataSource();
// The quick-start flag (-q of the server's command line), read by the data coordinators.
void SetQuickStart(bool on);
bool QuickStart();

// What a module connects with. The installation's credentials join the register text
// only when both name the same server; a provider, driver or DSN the installation's
// string does not name with the same value is not permitted.
struct DataSourceConnection
{
    QOString text;
    bool permitted = true;
};
// installation: the string as it stands; built: BuildConnectionString's.
DataSourceConnection ComposeDataSourceText(const QOString& installation, const QOString& built,
                                           const QOString& registerText);

// The text without any credential item, wherever it stands and however its key is
// written: what messages may show.
QOString MaskedDataSourceText(const QOString& text);

void ResetDataSourceNamesForTesting();
