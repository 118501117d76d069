// The acquisition client's process-wide state: its shutdown signal, the own node
// name and the RP_ settings that every node manager obeys.
#pragma once

#include <atomic>
#include <cstdint>

#include "tools/utils/QOString.h"

class EventDC;

// Manual reset, clear at start; once set by the client's stop it stays set.
EventDC& ClientShutdownEvent();
bool IsClientShutdownRequested();
// Tests: the next client starts unstopped.
void ResetClientShutdownForTesting();

// The program layer's own node name.
QOString ClientNodeName();

// The -T value of the command line, set by the shell: the default of
// RP_MaxTreeRequests.
extern std::atomic<uint32_t> ClientTreeRequestLimit;

// Written by the client thread's settings refresh only; read anywhere without a lock.
extern std::atomic<int32_t> RP_LateProgramThreshold_s;
extern std::atomic<int32_t> RP_ExpiredProgramThreshold_s;
// -1 until the first read.
extern std::atomic<int32_t> RP_PollingPeriod_s;
extern std::atomic<int32_t> RP_MaxPollingPeriod_s;
extern std::atomic<int32_t> RP_MaxTreeRequests;
extern std::atomic<int32_t> RP_MaxTreeRequestsPerSite;
// Bounds of the records a log's streams hold while their data source cannot store them:
// per stream and over all streams, by records and by bytes.
extern std::atomic<int32_t> RP_HeldRecordsPerLog;
extern std::atomic<int32_t> RP_HeldBytesPerLog;
extern std::atomic<int32_t> RP_HeldRecords;
extern std::atomic<int32_t> RP_HeldBytes;
// Not reset before a read: a value once read stays until the component gives another.
extern std::atomic<int32_t> ProgPriorityPumpHostPoll_0To6;
extern std::atomic<int32_t> ProgPriorityPumpHostOverdue_0To6;

// Tests: every setting back to its state before the first read.
void ResetClientSettingsForTesting();
