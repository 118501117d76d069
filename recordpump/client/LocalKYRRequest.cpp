/*
 * Answers a request from objects in this process in two passes: Send first runs the statements
 * from a copy of the list, then posts the start, delivers the results in order and posts the end.
 * A statement taken out during the run is still alive, but its Deliver drops the result.
 */
#include "LocalKYRRequest.h"

#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "nodes/nodalpgm.h"

LocalKYRRequest::LocalKYRRequest(const QOString& nodeName, bool polling)
    : polling_(polling), nodeName_(nodeName), blob_(std::make_unique<RegisteredMemoryBlob>())
{
}

CriticalSectionDR* LocalKYRRequest::GetLock()
{
    return polling_ ? &RequestLock() : KYRRequest::GetLock();
}

LocalKYRRequest::~LocalKYRRequest() = default;

RegisteredMemoryBlob* LocalKYRRequest::GetBlob()
{
    CriticalSectionDR::Acquire guard(RequestLock());
    return blob_.get();
}

QOString LocalKYRRequest::GetNodeName()
{
    CriticalSectionDR::Acquire guard(RequestLock());
    return nodeName_;
}

void LocalKYRRequest::Send()
{
    struct Answer
    {
        IRStatement* statement;
        PICType* argument;
        PICType* result;
    };
    // Holds the copied arguments until Send returns; a receiver that wants one for longer must
    // copy it.
    RegisteredMemoryBlob evaluation;
    std::vector<IRStatement*> statements;
    {
        CriticalSectionDR::Acquire guard(*GetLock());
        statements = CopyStatements();
    }
    std::vector<Answer> answers;
    answers.reserve(statements.size());
    try {
        for (IRStatement* statement : statements) {
            if (statement == nullptr) {
                continue;
            }
            // A statement without an argument passes a VoidType object instead of a null pointer.
            PICType* argument = statement->Argument() != nullptr ? statement->Argument()->CopyToBlob(&evaluation)
                                                                 : new (&evaluation) VoidType(&evaluation);
            PICType* result = InvokeOnObject(statement->Handle(), statement->Method(), argument);
            answers.push_back({statement, argument, result});
        }
    } catch (const ProgramFailure& failure) {
        // Answers gathered so far are dropped: if the third of five fails, the first two are not
        // delivered and the views hear no start.
        SignalFailure(0, failure.Status());
        return;
    }
    SignalStart();
    for (const Answer& answer : answers) {
        answer.statement->Deliver(answer.statement->Handle(), answer.statement->Method(), answer.argument,
                                  answer.result);
    }
    SignalEnd();
}
