/*
 * Turns a node message into device reads and then into one reply message. For programs,
 * TranslateMessageRequest decodes the bytes once, keeps the statements in programs_ under the
 * request's address and calls TranslateRead cycle after cycle until they are finished.
 * ExecuteProgram later runs the same stored statements in order and writes their results into the
 * reply, so it depends on a translation pass in the same transaction. BeginTransaction must come
 * first, since it empties programs_, completed_ and the error status that these steps share.
 */
#include "meterbridge/xl/KYRTranslator.h"

#include <utility>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriteBuffer.h"
#include "messaging/nmm_included.h"
#include "meterbridge/maps/PluginOutput.h"
#include "meterbridge/xl/ScratchBuffer.h"

namespace XLKYR
{

namespace
{

// Values of GetIncludedType that TranslateRequest and GetResponse both switch on; a type handled
// in one needs its counterpart in the other, or it ends in the default branch there.
constexpr uint8_t kPicType = 0;
constexpr uint8_t kTimeType = 16;
constexpr uint8_t kTimeFullType = 17;
constexpr uint8_t kChannelType = 24;
constexpr uint8_t kPasswordType = 31;

// Gatekeeper for the two entry points: past it, the message and its body are known to be non-null,
// which is why the later steps dereference Body() without a test. A null request fails the cast
// and throws too, so TranslateRequest deals with null before calling this.
KYRRequest* AsKYRRequest(XL::Request* request)
{
    auto* kyr = dynamic_cast<KYRRequest*>(request);
    if (kyr == nullptr || !kyr->message || kyr->message->Body() == nullptr) {
        throw QOXmsg("Bogus request");
    }
    return kyr;
}

uint8_t IncludedType(KYRRequest* request)
{
    return request->message->Body()->GetIncludedType();
}

// A polled program (the server's node polling) is run as a program request is; the
// communications server keeps no polls for a translated device.
PIC_Carrier* ProgramCarrier(NodeMessage& body)
{
    if (PIC_MessageIncluded* included = body.AsPIC_MessageIncluded()) {
        return included;
    }
    return body.AsPollPIC_Message();
}

// The reply header: addresses exchanged, no longer a request, nakable.
void MakeReplyHeader(VSIN_Header& header)
{
    // Meant for the header inside the new reply, and once: a second call would swap the addresses
    // back to the request's order.
    std::swap(header.source, header.destination);
    header.flags = static_cast<uint8_t>((header.flags & ~VSIN_Header::Request) | VSIN_Header::Nakable);
}

} // namespace

MappedKYRException::~MappedKYRException() = default;
KYRRequest::~KYRRequest() = default;
KYRResponse::~KYRResponse() = default;

void SetReplyStatus(NodeMessage& body, XL::ResponseStatus status)
{
    // Statuses without a case of their own, ResponseBadPacket among them, go out as BadProgram.
    uint8_t pic = PIC_MessageImpl::BadProgram;
    switch (status) {
    case XL::ResponseOkay:
        pic = PIC_MessageImpl::Good;
        break;
    case XL::ResponseTimeout:
        pic = PIC_MessageImpl::Timeout;
        break;
    case XL::ResponseSiteNotConnected:
        pic = PIC_MessageImpl::SiteNotConnected;
        break;
    case XL::ResponseSiteNotResponding:
        pic = PIC_MessageImpl::SiteNotResponding;
        break;
    default:
        break;
    }
    body.SetStatus(pic);
}

// ---------------------------------------------------------------------------------------

Translator::~Translator() = default;

void Translator::TranslateRequest(XL::Request* request, const IRefPtr<XL::Transaction>& origin,
                                  IRefPtr<XL::Transaction>& sub)
{
    if (request == nullptr) {
        TranslateNullRequest(origin, sub);
        return;
    }
    KYRRequest* kyr = AsKYRRequest(request);
    switch (IncludedType(kyr)) {
    case kPicType:
    case kChannelType:
        TranslateMessageRequest(kyr, origin, sub);
        break;
    case kTimeType:
    case kTimeFullType:
        TranslateTimeRequest(kyr, origin, sub);
        break;
    case kPasswordType:
        TranslatePasswordRequest(kyr, origin, sub);
        break;
    default:
        MarkRequestHandled(request);
        break;
    }
}

void Translator::GetResponse(IRefPtr<XL::Response>& response, XL::Request* request)
{
    KYRRequest* kyr = AsKYRRequest(request);
    switch (IncludedType(kyr)) {
    case kPicType:
    case kChannelType:
        response = ExecuteProgram(kyr);
        break;
    case kTimeType:
    case kTimeFullType:
        // Time messages are marked handled by the default TranslateTimeRequest and have no reply
        // here, so asking for one is an error.
        throw QOXmsg("Response not applicable");
    case kPasswordType:
        response = MakePasswordReply(kyr);
        break;
    default:
        response = MakeResponse(kyr->message->header, *kyr->message->Body(), XL::ResponseBadPacket);
        break;
    }
}

// Leaves the request unhandled; a derived class that serves programs has to override this and mark
// the request itself.
void Translator::TranslateMessageRequest(KYRRequest*, const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>&)
{
}

void Translator::TranslatePasswordRequest(KYRRequest* request, const IRefPtr<XL::Transaction>&,
                                          IRefPtr<XL::Transaction>&)
{
    MarkRequestHandled(request);
}

void Translator::TranslateTimeRequest(KYRRequest* request, const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>&)
{
    MarkRequestHandled(request);
}

void Translator::TranslateNullRequest(const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>&)
{
    MarkRequestHandled(nullptr);
}

IRefPtr<XL::Response> Translator::MakeResponse(const VSIN_Header& header, const NodeMessage& body,
                                               XL::ResponseStatus status)
{
    IRefPtr<KYRMessage> message(new VSINMessage(header, body));
    MakeReplyHeader(message->header);
    IRefPtr<XL::Response> response(new KYRResponse(message));
    response->status = status;
    return response;
}

IRefPtr<XL::Response> Translator::ExecuteProgram(KYRRequest*)
{
    throw QOXmsg("Not supported");
}

IRefPtr<XL::Response> Translator::MakePasswordReply(KYRRequest* request)
{
    const ChangePasswordMessage empty;
    return MakeResponse(request->message->header, empty, XL::ResponseBadPacket);
}

Diagnostic::Trace& Translator::GetTrace()
{
    return Diagnostic::DefaultTrace();
}

// ---------------------------------------------------------------------------------------

StatementList::StatementList() = default;
StatementList::~StatementList() = default;

KYRProgramTranslator::~KYRProgramTranslator() = default;

void KYRProgramTranslator::BeginTransaction(const IRefPtr<XL::Transaction>&)
{
    // completed_ holds bare pointers into the arenas that programs_ owns, so the two are emptied
    // together; a leftover pointer could match a statement later allocated at the same address and
    // have it skipped.
    errorStatus_ = 0;
    completed_.clear();
    programs_.clear();
    ClearHandled();
}

void KYRProgramTranslator::TranslateRequest(XL::Request* request, const IRefPtr<XL::Transaction>& origin,
                                            IRefPtr<XL::Transaction>& sub)
{
    // Once an error status is set, the remaining requests are not translated further;
    // ExecuteProgram sees the same status and answers with it instead of running the statements.
    if (errorStatus_ != 0) {
        MarkRequestHandled(request);
        return;
    }
    Translator::TranslateRequest(request, origin, sub);
}

bool KYRProgramTranslator::RefreshCache(const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>&)
{
    return true;
}

// One cycle of work for one request, which may take many calls: programs_ keeps the decoded
// statements and completed_ the ones whose reads are done, so a later call resumes at the first
// unfinished statement. The request is marked handled when none is left, which for a program
// without statements is as soon as the cache is ready and sub is open.
void KYRProgramTranslator::TranslateMessageRequest(KYRRequest* request, const IRefPtr<XL::Transaction>& origin,
                                                   IRefPtr<XL::Transaction>& sub)
{
    NodeMessage& body = *request->message->Body();
    if (body.GetIncludedType() == kChannelType) {
        if (RefreshCache(origin, sub)) {
            MarkRequestHandled(request);
        }
        return;
    }
    const uint16_t actions = body.GetActions();
    if ((actions & PIC_MessageImpl::Request) == 0) {
        throw QOXmsg("Not a request");
    }
    if ((actions & PIC_MessageImpl::Execute) == 0) {
        MarkRequestHandled(request);
        return;
    }
    // Called before the program is looked up, yet a false result does not skip the decoding: a
    // malformed program throws in the first cycle, and the list is stored for the cycles after.
    const bool ready = RefreshCache(origin, sub);
    auto found = programs_.find(request);
    if (found == programs_.end()) {
        auto list = std::make_unique<StatementList>();
        ParseProgram(body, *list);
        found = programs_.emplace(request, std::move(list)).first;
    }
    if (!ready || sub->IsClosed()) {
        return;
    }
    size_t done = 0;
    for (Statement* statement : found->second->statements) {
        if (completed_.count(statement) != 0) {
            ++done;
            continue;
        }
        MethodInvocation* invocation = statement->Invocation();
        bool finished = false;
        do {
            // A false result with sub still open means call again at once, so an implementation
            // has to finish, or see to it that sub closes; otherwise this loop does not end.
            finished = TranslateRead(statement->Handle(), invocation->Method(), invocation->Argument(), origin, sub);
        } while (!finished && !sub->IsClosed());
        // Recorded before the closed test below, because the read that finished a statement may
        // also have closed sub; without this the statement would be translated again in the next
        // cycle.
        if (finished) {
            completed_.insert(statement);
            ++done;
        }
        if (sub->IsClosed()) {
            break;
        }
    }
    if (done == found->second->statements.size()) {
        MarkRequestHandled(request);
    }
}

// The decoded tree lives in the arena, and list.program and list.statements point into it, so the
// arena moves into the list and has to live as long as they do. The caller stores the list after
// this returns, so a program that fails to decode leaves nothing behind in programs_.
Program* KYRProgramTranslator::ParseProgram(NodeMessage& body, StatementList& list)
{
    PIC_Carrier* carrier = ProgramCarrier(body);
    if (carrier == nullptr) {
        throw QOXmsg("Missing PIC Message");
    }
    PIC_Message* pic = carrier->GetPIC_Message();
    if (pic == nullptr) {
        throw QOXmsg("Missing KYR Program");
    }
    auto arena = std::make_unique<RegisteredMemoryBlob>(4096);
    RegisteredMemoryBlob* into = arena.get();
    PICType* value = nullptr;
    try {
        value = DecodeValue(pic->GetProgram(), pic->GetProgramLength(), into);
    } catch (const QOXmsg&) {
        throw;
    } catch (...) {
        // The scanner's bare error numbers.
        throw QOXmsg("Invalid KYR Program");
    }
    auto* program = dynamic_cast<Program*>(value);
    if (program == nullptr) {
        throw QOXmsg("Invalid KYR Program");
    }
    list.arena = std::move(arena);
    list.program = program;
    for (PICType* element : *program->List()) {
        list.statements.push_back(PICDowncast<Statement>(element));
    }
    return program;
}

// Turns the failure of one statement into a value, so that the others still run and the results
// keep one entry per statement. A MappedKYRException becomes an ExceptionType with its code, a
// null result becomes code 3; other exceptions pass through and end the whole program in
// ExecuteProgram.
PICType* KYRProgramTranslator::RunStatement(uint32_t handle, uint32_t method, PICType* argument)
{
    RegisteredMemoryBlob* blob = argument->Blob();
    try {
        PICType* result = ExecuteInvocation(handle, method, argument);
        if (result != nullptr) {
            return result;
        }
    } catch (const MappedKYRException& failure) {
        return new (blob) ExceptionType(failure.Code(), *argument, failure.Text(), blob);
    }
    return new (blob) ExceptionType(3, *argument, "Unknown error", blob);
}

IRefPtr<XL::Response> KYRProgramTranslator::ExecuteProgram(KYRRequest* request)
{
    NodeMessage& body = *request->message->Body();
    if (body.GetIncludedType() == kChannelType) {
        IRefPtr<XL::Response> response = MakeResponse(request->message->header, body, XL::ResponseOkay);
        return response;
    }
    PIC_Carrier* carrier = ProgramCarrier(body);
    PIC_Message* pic = carrier != nullptr ? carrier->GetPIC_Message() : nullptr;
    if (pic == nullptr) {
        throw QOXmsg("Invalid request");
    }
    const uint16_t actions = pic->GetActions();
    if ((actions & PIC_MessageImpl::Request) == 0) {
        throw QOXmsg("Not a request");
    }
    // The reply keeps the request's Execute and Echo bits; when both are set the program is
    // executed and the echo branch is not entered.
    uint16_t replyActions = static_cast<uint16_t>(actions & ~PIC_MessageImpl::Request);
    XL::ResponseStatus status = XL::ResponseOkay;
    PIC_Message reply;
    std::vector<uint8_t> results;
    if ((actions & PIC_MessageImpl::Execute) != 0) {
        XL::ResponseStatus outcome = XL::ResponseOkay;
        if (errorStatus_ != 0) {
            outcome = ErrorStatus();
        } else {
            // Filled by TranslateMessageRequest under the same request address; a request that did
            // not pass through it in this transaction has no entry.
            const auto found = programs_.find(request);
            if (found == programs_.end()) {
                throw QOXmsg("Program missing");
            }
            try {
                const ScratchBuffer scratch(kResultBufferSize);
                ValueWriteBuffer writer;
                InitValueWriteBuffer(writer, scratch.Data(), kResultBufferSize);
                for (Statement* statement : found->second->statements) {
                    MethodInvocation* invocation = statement->Invocation();
                    PICType* result = RunStatement(statement->Handle(), invocation->Method(), invocation->Argument());
                    result->write(writer);
                }
                results.assign(scratch.Data(), scratch.Data() + writer.Length());
                if (results.empty()) {
                    outcome = XL::ResponseBadPacket;
                }
            } catch (XL::ResponseStatus failed) {
                outcome = failed;
            } catch (const QOXmsg&) {
                throw;
            } catch (...) {
                outcome = XL::ResponseBadPacket;
            }
        }
        if (outcome != XL::ResponseOkay) {
            // A failed program loses its Execute bit and the results already written, so two good
            // statements before a third that throws a status do not reach the requester.
            replyActions = static_cast<uint16_t>(replyActions & ~PIC_MessageImpl::Execute);
            status = outcome;
            results.clear();
        }
    } else if ((actions & PIC_MessageImpl::Echo) != 0) {
        results.assign(pic->GetProgram(), pic->GetProgram() + pic->GetProgramLength());
    }
    reply.SetActions(replyActions);
    reply.SetResult(results.data(), static_cast<uint32_t>(results.size()));
    if ((replyActions & PIC_MessageImpl::Echo) != 0 && (replyActions & PIC_MessageImpl::Execute) == 0) {
        // An echo reply carries the bytes in its program field on the wire.
        reply.SetProgram(results.data(), static_cast<uint32_t>(results.size()));
    }
    reply.SetPID(pic->GetPID());
    reply.SetFrequency(pic->GetFrequency());
    reply.SetPriority(pic->GetPriority());
    PIC_MessageIncluded replyBody(reply);
    SetReplyStatus(replyBody, status);
    IRefPtr<KYRMessage> message(new VSINMessage(request->message->header, replyBody));
    MakeReplyHeader(message->header);
    IRefPtr<XL::Response> response(new KYRResponse(message));
    response->status = status;
    return response;
}

// ---------------------------------------------------------------------------------------

TreeTranslator::~TreeTranslator() = default;

PICType* TreeTranslator::ExecuteInvocation(uint32_t handle, uint32_t method, PICType* argument)
{
    PICType* result = TranslateInvocation(handle, method, argument);
    // Null from TranslateInvocation means no answer rather than failure, and hands the call to the
    // tree.
    return result != nullptr ? result : InvokeMethod(handle, method, argument);
}

PICType* TreeTranslator::InvokeMethod(uint32_t handle, uint32_t method, PICType* argument)
{
    // The local reference keeps the tree alive through Dispatch even if the translator's own tree
    // is exchanged meanwhile.
    IRefPtr<TranslationTree> tree = GetTree();
    if (!tree) {
        throw QOXmsg("No tree");
    }
    return Dispatch(tree, handle, method, argument);
}

} // namespace XLKYR
