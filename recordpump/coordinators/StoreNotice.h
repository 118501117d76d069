// What the operator sees on standard error (the console, or a service's journal) when a
// data source stops taking records and when it takes them again: one line each per data
// source, named without its credentials. The system log may live on the same failing
// disk, so it is not where this is said.
#pragma once

#include "tools/utils/QOString.h"

// The first failure since the data source last took records says so.
void NoteStoreFailed(const QOString& dataSource, const QOString& reason);
// The first records stored after a failure say so.
void NoteStored(const QOString& dataSource);
