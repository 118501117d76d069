// What a log acquisition module reports to the server's diagnostics: the visitor of
// the statistics walk with its log-performance operations, in their order.
#pragma once

#include <cstdint>

#include "kyr/base/CompleteObjectHandle.h"
#include "tools/utils/QOString.h"

namespace DiagnosticStatistics
{

// Has no operations of its own. Being polymorphic, it lets a holder of a Visitor find out by
// dynamic_cast whether it is a LogPerformance.
class Visitor
{
public:
    // Virtual, so that deleting through a Visitor pointer also runs the derived destructor.
    virtual ~Visitor();
};

// An implementer must define every operation except AddMissedRecords, whose empty body lets a
// visitor ignore it. Declaration order sets the virtual table layout, so after an insertion or
// reordering all implementers and callers must be rebuilt together.
class LogPerformance : public Visitor
{
public:
    ~LogPerformance() override;

    // Takes the log as a bare number beside the node text; the operations from SetLogText1 on take
    // a complete handle instead.
    virtual bool AcceptLog(uint32_t log, const QOString& node) = 0;
    virtual bool AcceptNode(const QOString& node) = 0;
    virtual void SetLogText1(const CompleteObjectHandle& log, const QOString& text) = 0;
    virtual void SetLogNumber1(const CompleteObjectHandle& log, uint32_t number) = 0;
    virtual void SetLogText2(const CompleteObjectHandle& log, const QOString& text) = 0;
    virtual void SetLogNumber2(const CompleteObjectHandle& log, uint32_t number) = 0;
    virtual void SetLogText3(const CompleteObjectHandle& log, const QOString& text) = 0;
    virtual void SetLogNumber3(const CompleteObjectHandle& log, uint32_t number) = 0;
    // The Count operations carry no amount, only the log concerned.
    virtual void CountRestoredLog(const CompleteObjectHandle& log) = 0;
    virtual void CountConfiguredLog(const CompleteObjectHandle& log) = 0;
    virtual void CountUnconfirmedLog(const CompleteObjectHandle& log) = 0;
    virtual void CountNotRespondingLog(const CompleteObjectHandle& log) = 0;
    virtual void CountManagedLog(const CompleteObjectHandle& log) = 0;
    virtual void CountCaughtUpLog(const CompleteObjectHandle& log) = 0;
    virtual void AddGenerationRate(const CompleteObjectHandle& log, double rate) = 0;
    virtual void AddRetrievalRate(const CompleteObjectHandle& log, double rate) = 0;
    virtual void AddRetrievalTime(const CompleteObjectHandle& log, double seconds) = 0;
    virtual void AddProcessingTime(const CompleteObjectHandle& log, double seconds) = 0;
    virtual void AddProcessedRecords(const CompleteObjectHandle& log, uint32_t records) = 0;
    virtual void AddPendingRecords(const CompleteObjectHandle& log, uint32_t records) = 0;
    virtual void AddOutstandingRecords(const CompleteObjectHandle& log, uint32_t records) = 0;
    // The lower estimate arrives as a whole number and the upper one as a double, so a visitor
    // comparing them must convert.
    virtual void AddLowerRateEstimate(const CompleteObjectHandle& log, uint32_t estimate) = 0;
    virtual void NoteUpperRateEstimate(const CompleteObjectHandle& log, double estimate) = 0;
    virtual void NoteLog(const CompleteObjectHandle& log) = 0;
    // Positions a log's device no longer held when its stream asked for them.
    virtual void AddMissedRecords(const CompleteObjectHandle& /*log*/, uint32_t /*records*/) {}
};

} // namespace DiagnosticStatistics
