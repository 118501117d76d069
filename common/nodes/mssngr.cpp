/*
 * Runs the receive loop of the process's message router and the static calls by which other code
 * sends, looks up addresses and installs handlers. They share one RouterState; the dispatch path
 * locks it just long enough to copy a pointer, so handlers and long waits run outside the lock.
 * Main calls DispatchOne, which receives one message and gives it to Route to be handled, nacked
 * or dropped; exceptions coming back decide whether the loop goes on. Handlers and CheckLocalNode
 * belong before Instance: the constructor looks up the own address just when a handler is set, and
 * a loop finding a handler but no connection ends.
 */
#include "nodes/mssngr.h"

#include <com.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <suite.h>
#include <typeinfo>

#include "messaging/nmm_mesg.h"
#include "network/MessagePasser.h"
#include "network/NOM.h"
#include "network/NetUser.h"
#include "nodes/kyrpgm.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"
#include "tools/utils/MSecTime.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"

namespace
{

MessagePasser* MakeNetUser(const QOString& nodeName)
{
    return new NetUser(nodeName);
}

// lock guards all fields except alwaysDeliver, which has alwaysLock of its own, so a sender noting
// an address does not hold up the accessors.
struct RouterState
{
    CriticalSectionDR lock;
    NodeMessenger* instance = nullptr;
    NodeMessenger::Handler response = nullptr;
    NodeMessenger::Handler server = nullptr;
    MessagePasser* connection = nullptr;
    bool connected = false;
    NodeMessenger::ConnectionFactory factory = &MakeNetUser;
    CriticalSectionDR alwaysLock;
    // Address values that were sent a message of frequency 16. Route delivers their replies even
    // when the receive queue is long.
    Uint32Set alwaysDeliver;
};

// Never destroyed: the router thread runs until the process ends.
RouterState& Router()
{
    static RouterState* state = new RouterState;
    return *state;
}

// CheckLocalNode registers this with atexit after connecting. An exception that leaves an atexit
// handler ends in std::terminate, so the catch-all must stay.
void DisconnectAtExit()
{
    MessagePasser* connection = NodeMessenger::Connection();
    if (connection == nullptr) {
        return;
    }
    try {
        connection->Disconnect(INFINITE);
    } catch (...) {
        // The process is ending.
    }
}

QOString Upper(const QOString& text)
{
    std::string upper(text.View());
    for (char& c : upper) {
        // toupper is defined for unsigned char values and EOF alone; without the inner cast a byte
        // such as 0xE9 would arrive as -23 where char is signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return QOString(upper.c_str(), upper.size());
}

QOString Hex(uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return StreamToString(text);
}

// Asks a COM object for the computer's name, so COM must be initialised on the calling thread. A
// failed creation leaves as _com_error, which a catch of QOXmsg does not take.
QOString WorkstationName()
{
    ISystemInformationPtr information;
    const HRESULT hr = information.CreateInstance(CLSID_SystemInformation);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return QOString(static_cast<const char*>(information->GetWorkstation()));
}

void WriteAddress(std::ostream& os, const VSIN_Address& address)
{
    address.Print(os);
}

// "<node,pid> <" then the destination, "," and the pid.
void WriteNodePid(std::ostream& os, const char* text, const VSIN_Message& message)
{
    os << text;
    WriteAddress(os, message.Header()->destination);
    // std::dec keeps the pid decimal whatever base Print left on the stream. The message must have
    // a header, which Route checks before it traces.
    os << "," << std::dec << message.GetPID() << ">";
}

void WriteTimes(std::ostream& os, const char* text)
{
    // One instant serves both formats, so the two printed times agree.
    const MSecTime now;
    os << text << now.FormatTime(3).Data() << " at " << now.Format(3).Data();
}

// The null test on the group comes before its use. DispatchOne asks once per message and hands the
// answer to Route, so one decision covers the whole message.
bool IsTracing()
{
    QODiagnosticExt* group = KYRProgram::DiagnosticGroup();
    return NodeMessenger::ResponseHandler() != nullptr && group != nullptr && group->IsEnabled() &&
           KYRProgram::SwitchOn("show_mssngr_transactions");
}

} // namespace

VSIN_Address AddressFromValue(uint32_t value)
{
    // Bits 0 to 15, bits 16 to 29 and bit 30 become the three arguments, and bit 31 is dropped.
    // For example, 0x40010002 gives 2, 1 and 1.
    return VSIN_Address(value & 0xFFFF, (value >> 16) & 0x3FFF, (value >> 30) & 1);
}

// name_ keeps the bare name beside the finished text, because DispatchOne traces the name alone.
// NameOfAddress passes a hex address value when it finds no name.
NodeMessenger::NoSuchNode::NoSuchNode(const QOString& name)
    : QOXmsg(name + " cannot be found in the NOM database."), name_(name)
{
}

NodeMessenger::NoSuchNode::~NoSuchNode() = default;
NodeMessenger::InvalidPassword::~InvalidPassword() = default;

// Without a handler at this moment ownAddress_ stays 0, and handlers set later do not change it;
// Route compares it with the destination of incoming messages. An unknown node name makes
// AddressOfNode throw, and the exception leaves through Instance.
NodeMessenger::NodeMessenger(const QOString& nodeName) : CreatedThread(0), nodeName_(nodeName)
{
    if (ResponseHandler() != nullptr || ServerHandler() != nullptr) {
        ownAddress_ = AddressOfNode(nodeName);
    }
}

NodeMessenger::~NodeMessenger() = default;

// Whoever holds this lock stops Send, the accessors and with them the dispatch loop, so hold it
// briefly.
CriticalSectionDR& NodeMessenger::RouterLock()
{
    return Router().lock;
}

HANDLE NodeMessenger::Instance(const QOString& nodeName)
{
    RouterState& router = Router();
    CriticalSectionDR::Acquire guard(router.lock);
    if (router.instance == nullptr) {
        // The pointer is stored after construction has succeeded: if the address lookup throws,
        // instance stays null and the next call tries again. The constructor takes this same lock
        // through ResponseHandler, so the lock must be re-entrant.
        router.instance = new NodeMessenger(nodeName);
        router.instance->Resume();
    }
    // Each caller gets a handle of its own, so closing it leaves the router's handle open.
    HANDLE duplicate = nullptr;
    DuplicateHandle(GetCurrentProcess(), router.instance->ThreadHandle(), GetCurrentProcess(), &duplicate, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return duplicate;
}

// Checks that the node is registered on this computer and then opens the connection. The lock is
// held throughout, so a second caller waits and then finds connected set. After a failure
// connected stays false and the call can be repeated.
void NodeMessenger::CheckLocalNode(const QOString& nodeName, uint32_t connectArgument)
{
    RouterState& router = Router();
    CriticalSectionDR::Acquire guard(router.lock);
    if (router.connected) {
        return;
    }
    const QOString workstation = WorkstationName();
    QOString registered;
    bool found = false;
    {
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        NOMSoftwareNode node;
        NOMDataServer server;
        // Goes from the node name to its software node, and from that node's DataServerID to the
        // data server whose name is compared with the workstation.
        if (nom->FindSoftwareNode(nodeName, node) && nom->FindDataServer(node.DataServerID, server)) {
            registered = server.Name;
            found = true;
        }
    }
    // Names are compared without regard to case, so "Host1" matches "HOST1".
    if (!found || Upper(registered) != Upper(workstation)) {
        throw QOXmsg(nodeName + " is not registered on the workstation '" + workstation + "' in the NOM database.");
    }
    // An earlier attempt that did not connect may have left its object here. The pointer is
    // cleared before the factory runs, so a factory that throws leaves null and not a deleted
    // object.
    delete router.connection;
    router.connection = nullptr;
    router.connection = router.factory(nodeName);
    if (!router.connection->Connect(connectArgument)) {
        throw QOXmsg("Connection timed out");
    }
    router.connected = true;
    // The router lock held here also protects this flag, so the handler is registered at most
    // once.
    static bool exitHandler = false;
    if (!exitHandler) {
        exitHandler = true;
        std::atexit(DisconnectAtExit);
    }
}

uint32_t NodeMessenger::AddressOfNode(const QOString& nodeName)
{
    NOM* nom = nullptr;
    try {
        nom = NOM::Instance();
    } catch (const QOXmsg& failure) {
        throw QOXmsg(QOString("Error accessing the NOM : ") + failure.Text());
    } catch (const _com_error& failure) {
        throw QOXmsg(QOString("Error accessing the NOM : ") + QOString(failure.ErrorMessage()));
    }
    VSIN_Address address;
    if (!nom->AddressOfNode(nodeName, address)) {
        // Thrown outside the try block, so callers see the NoSuchNode type and not a general NOM
        // access error.
        throw NoSuchNode(nodeName);
    }
    return address.GetValue();
}

QOString NodeMessenger::NameOfAddress(const VSIN_Address& address)
{
    try {
        // The first round uses the directory as it stands; a miss forces a refresh and one more
        // look, which finds nodes registered since.
        for (int attempt = 0; attempt < 2; ++attempt) {
            NOM* nom = NOM::Instance();
            if (attempt == 1) {
                nom->Refresh(true);
            }
            QOString name;
            // A nonzero node number is looked up as a node. With node number 0 the group number is
            // the key into the data servers.
            if (address.GetNode() != 0) {
                if (nom->FindNodeByAddress(address, name)) {
                    return name;
                }
            } else {
                RefPtr<NOMDataServerMap> servers = nom->GetDataServerMap();
                // A missing map counts as a miss, so the first round still goes on to the refresh.
                const NOMDataServer* server = servers ? servers->Find(static_cast<int32_t>(address.GetGroup()))
                                                      : nullptr;
                if (server != nullptr) {
                    return server->Name;
                }
            }
        }
    } catch (const QOXmsg& failure) {
        throw QOXmsg(QOString("Error accessing the NOM : ") + failure.Text());
    } catch (const _com_error& failure) {
        throw QOXmsg(QOString("Error accessing the NOM : ") + QOString(failure.ErrorMessage()));
    }
    // Thrown after the try block: inside it the QOXmsg handler would turn it into a NOM access
    // error, and DispatchOne would no longer recognize an unknown sender.
    throw NoSuchNode(Hex(address.GetValue()));
}

// The destination serves just the always-deliver set below. The connection gets the message as it
// is, so its header must already carry the address.
void NodeMessenger::Send(const VSIN_Address& destination, VSIN_Message* message)
{
    RouterState& router = Router();
    Handler response = nullptr;
    Handler server = nullptr;
    MessagePasser* connection = nullptr;
    {
        // The pointers are copied under the lock and used after it is released; otherwise a send
        // that waits without limit would block the accessors and the router thread.
        CriticalSectionDR::Acquire guard(router.lock);
        if (router.instance == nullptr) {
            throw QOXmsg("NodeMessenger has not been initialized");
        }
        response = router.response;
        server = router.server;
        connection = router.connection;
    }
    // A process without handlers sends nothing: after 0 or 1 ms the message is dropped and the
    // caller gets no error.
    if (response == nullptr && server == nullptr) {
        Sleep(static_cast<DWORD>(std::rand() % 2));
        return;
    }
    try {
        const PIC_Message* pic = message->GetPIC_Message();
        if (pic != nullptr && pic->GetFrequency() == 16) {
            CriticalSectionDR::Acquire guard(router.alwaysLock);
            // Noted before sending, because the reply may reach the router thread before Send
            // returns.
            router.alwaysDeliver.Insert(destination.GetValue());
        }
        connection->Send(*message, INFINITE);
    } catch (const QOXmsg&) {
        // A QOXmsg keeps its type on the way out. Anything else becomes a QOXmsg, so callers have
        // one family to catch.
        throw;
    } catch (...) {
        throw QOXmsg("...");
    }
}

// Returns the message to its sender as a copy, leaving the caller's message unchanged. A message
// without a header or without the Nakable flag is left unanswered.
void NodeMessenger::Nack(const VSIN_Message& message)
{
    if (message.Header() == nullptr || (message.Header()->flags & VSIN_Header::Nakable) == 0) {
        return;
    }
    VSIN_Message copy(message);
    VSIN_Header* header = copy.Header();
    // Saved first, because the next line overwrites the source that becomes the new destination.
    const VSIN_Address source = header->source;
    header->source = header->destination;
    header->destination = source;
    // Clearing Request makes the copy travel as a reply. Clearing Nakable keeps the receiver's
    // Nack from answering it, so two nodes cannot bounce one message back and forth.
    header->flags = static_cast<uint8_t>((header->flags | VSIN_Header::Naked) &
                                         ~(VSIN_Header::Request | VSIN_Header::Nakable));
    copy.ComputeLength();
    if (MessagePasser* connection = Connection()) {
        connection->Send(copy, INFINITE);
    }
}

NodeMessenger::Handler NodeMessenger::ResponseHandler()
{
    CriticalSectionDR::Acquire guard(Router().lock);
    return Router().response;
}

NodeMessenger::Handler NodeMessenger::ServerHandler()
{
    CriticalSectionDR::Acquire guard(Router().lock);
    return Router().server;
}

// Applies from the next read on. The router thread may already have copied the old pointer, so the
// old handler must stay callable for a while. Null removes the handler.
void NodeMessenger::SetResponseHandler(Handler handler)
{
    CriticalSectionDR::Acquire guard(Router().lock);
    Router().response = handler;
}

// While this is null Route nacks incoming requests; with both handlers null Main idles.
void NodeMessenger::SetServerHandler(Handler handler)
{
    CriticalSectionDR::Acquire guard(Router().lock);
    Router().server = handler;
}

// The router keeps ownership. The pointer is used after the lock is released, which works because
// CheckLocalNode no longer replaces a connection once connected is set.
MessagePasser* NodeMessenger::Connection()
{
    CriticalSectionDR::Acquire guard(Router().lock);
    return Router().connection;
}

void NodeMessenger::SetConnectionFactory(ConnectionFactory factory)
{
    CriticalSectionDR::Acquire guard(Router().lock);
    // Applies to the next connection CheckLocalNode opens; one already connected stays.
    Router().factory = factory != nullptr ? factory : &MakeNetUser;
}

void NodeMessenger::SetDiscardThreshold(uint32_t threshold)
{
    CriticalSectionDR::Acquire guard(Router().lock);
    if (Router().instance != nullptr) {
        Router().instance->discardThreshold_ = threshold;
    }
}

uint32_t NodeMessenger::DiscardThreshold()
{
    CriticalSectionDR::Acquire guard(Router().lock);
    // The 3 must match the initial value of discardThreshold_, so that the answer is the same
    // before and after the router starts.
    return Router().instance != nullptr ? Router().instance->discardThreshold_.load() : 3;
}

// Ends with 0 when DispatchOne reports that there is nothing more to route and with 3 after an
// exception it cannot recover from.
DWORD NodeMessenger::Main()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (;;) {
        try {
            // Until a handler is set the loop polls once per millisecond, so messages stay unread.
            if (ResponseHandler() == nullptr && ServerHandler() == nullptr) {
                Sleep(1);
                continue;
            }
            if (!DispatchOne()) {
                return 0;
            }
        } catch (const MessagePasser::BrokenConnection&) {
            // The answers of what went out on the old connection died with it, and what
            // was sent meanwhile never left: their programs fail now, so their owners
            // send again instead of waiting for an answer that cannot come.
            KYRProgram::FailUnanswered(false);
            bool connected = false;
            try {
                connected = Connection()->Connect(5000);
            } catch (const QOXmsg&) {
                // The next receive reports the break again and the loop retries.
            }
            if (connected) {
                KYRProgram::FailUnanswered(true);
            }
        } catch (const QOXmsg& failure) {
            // Here and below the messenger's own entries, not ReportCaught's file and line.
            WriteSystemLog(LogPriority::Warning, nodeName_, LogEventCode::Common,
                           SLMessage("Caught '%s' in NodeMessenger::main()", failure.Text().Data()), "", "");
            return 3;
        } catch (const std::bad_cast&) {
            WriteSystemLog(LogPriority::Warning, nodeName_, LogEventCode::Common,
                           SLMessage("Bad cast caught in mssngr %i", __LINE__), "", "");
            return 3;
        } catch (...) {
            WriteSystemLog(LogPriority::Critical, nodeName_, LogEventCode::Common,
                           SLMessage("Caught unknown exception in NodeMessenger::main()"), "", "");
            return 3;
        }
    }
}

// False ends the router thread. A message that failed still gives true, so the loop takes the next
// one.
bool NodeMessenger::DispatchOne()
{
    const bool tracing = IsTracing();
    if (tracing) {
        DiagStream trace(KYRProgram::DiagnosticGroup());
        trace << "\nreading from NodePriorQ";
    }
    VSIN_Message message;
    MessagePasser* connection = Connection();
    if (connection == nullptr) {
        // No connection was ever opened: there is nothing to route.
        return false;
    }
    // Receiving has its own try block because there is no message to nack yet; a timeout just
    // starts another round.
    try {
        if (!connection->Receive(message, INFINITE)) {
            return false;
        }
    } catch (const NetUser::Timeout&) {
        return true;
    }
    // The order of the handlers matters: the special types come before QOXmsg, whose handler would
    // otherwise take those derived from it.
    try {
        return Route(message, tracing);
    } catch (const KYRProgram::Xmsg& failure) {
        std::fprintf(stderr, "\nCaught %s", failure.Text().Data());
        if (tracing) {
            DiagStream trace(KYRProgram::DiagnosticGroup());
            trace << "\nCaught " << failure.Text().Data() << " in mssngr\n";
        }
        // A failure of the program layer is reported but not nacked.
        ReportCaught(KYRProgram::LocalNodeName(), failure.Text().Data(), __FILE__, __LINE__, {.computer = ""});
        return true;
    } catch (const NetUser::Timeout&) {
        return true;
    } catch (const NoSuchNode& unknown) {
        if (tracing) {
            DiagStream trace(KYRProgram::DiagnosticGroup());
            trace << "\nNacking message from unrecognized node: " << unknown.Name().Data() << "\n";
        }
        Nack(message);
        return true;
    } catch (const MessagePasser::BrokenConnection&) {
        // Main must see this one, because reconnecting and failing the unanswered programs happen
        // there.
        throw;
    } catch (const QOShutdown&) {
        // Passed on so that the loop ends instead of counting this as one message's failure.
        throw;
    } catch (const QOXmsg& failure) {
        // One message's failure (the directory briefly away, say) must not end routing.
        // The messenger's own entry, as in main, not ReportCaught's.
        WriteSystemLog(LogPriority::Warning, nodeName_, LogEventCode::Common,
                       SLMessage("Caught '%s' in NodeMessenger::main()", failure.Text().Data()), "", "");
        Nack(message);
        return true;
    }
}

// Each path returns true, so routing ends the loop by an exception or not at all.
bool NodeMessenger::Route(VSIN_Message& message, bool tracing)
{
    const VSIN_Header* header = message.Header();
    if (header == nullptr) {
        return true;
    }
    const bool request = (header->flags & VSIN_Header::Request) != 0;
    // Replies must carry the current SessionId; requests are not checked. This comes before the
    // destination test, so a reply of another session is nacked whatever its destination.
    if (!request && header->sessionId != SessionId) {
        if (tracing) {
            DiagStream trace(KYRProgram::DiagnosticGroup());
            trace << "Invalid session received in mssngr"
                  << "\n";
            WriteNodePid(trace, "Nacking client message for <node,pid> <", message);
        }
        Nack(message);
        return true;
    }
    if (tracing) {
        DiagStream trace(KYRProgram::DiagnosticGroup());
        trace << "\nread from NodePriorQ :"
              << "mssngr received message from ";
        WriteAddress(trace, header->source);
        trace << " to ";
        WriteAddress(trace, header->destination);
        trace << "\n";
    }
    // Messages for other addresses are dropped without a Nack.
    if (header->destination.GetValue() != ownAddress_) {
        return true;
    }
    if (request) {
        if (tracing) {
            DiagStream trace(KYRProgram::DiagnosticGroup());
            WriteNodePid(trace, "Processing  message for <node,pid> <", message);
        }
        Handler server = ServerHandler();
        if (server != nullptr) {
            if (tracing) {
                DiagStream trace(KYRProgram::DiagnosticGroup());
                WriteNodePid(trace, "Processing server message for\t<node,pid> <", message);
            }
            // The name lookup runs first and may throw NoSuchNode, in which case the handler is
            // not called and DispatchOne nacks. The message belongs to DispatchOne, so the handler
            // must not keep the pointer.
            server(NameOfAddress(header->source), &message);
            if (tracing) {
                DiagStream trace(KYRProgram::DiagnosticGroup());
                WriteNodePid(trace, "Processed server message for\t<node,pid> <", message);
            }
        } else {
            if (tracing) {
                DiagStream trace(KYRProgram::DiagnosticGroup());
                WriteNodePid(trace, "Nacking server message for\t<node,pid> <", message);
            }
            Nack(message);
        }
        return true;
    }
    const PIC_Message* pic = message.GetPIC_Message();
    // Under load plain replies may be dropped, but not those that create or destroy a program or
    // have frequency 16. With a threshold of 3, a queue count of 2 delivers and a count of 3 goes
    // on to the address check below.
    bool deliver = pic == nullptr || (pic->GetActions() & (PIC_MessageImpl::Create | PIC_MessageImpl::Destroy)) != 0 ||
                   Connection()->ReceiveQueueCount() < discardThreshold_.load() || pic->GetFrequency() == 16;
    if (!deliver) {
        CriticalSectionDR::Acquire guard(Router().alwaysLock);
        deliver = Router().alwaysDeliver.Contains(header->source.GetValue());
    }
    if (!deliver) {
        if (tracing) {
            DiagStream trace(KYRProgram::DiagnosticGroup());
            WriteTimes(trace, "\nDiscarding response on: ");
        }
        KYRProgram::LogDiscarded(&message);
        return true;
    }
    Handler response = ResponseHandler();
    if (response != nullptr) {
        if (tracing) {
            DiagStream trace(KYRProgram::DiagnosticGroup());
            WriteTimes(trace, "\nProcessing response on: ");
        }
        // Replies are handed over with an empty node name; only requests have their sender looked
        // up.
        response(QOString(), &message);
        if (tracing) {
            DiagStream trace(KYRProgram::DiagnosticGroup());
            WriteTimes(trace, "\nProcessed response on: ");
        }
    }
    return true;
}
