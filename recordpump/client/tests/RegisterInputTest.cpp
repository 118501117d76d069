// Register inputs: the registry, the standing read on the polling request, the
// input's own requests and their messages, the time-out sweep, the watch switches
// and the boolean input.
#include <atomic>
#include <thread>

#include "InputFixture.h"
#include "kyr/typescpp/PICText.h"
#include "recordpump/client/BooleanRegisterInput.h"
#include "recordpump/client/RegisterInputSelection.h"
#include "testing/StdoutCapture.h"

namespace inputs
{
namespace
{

class RegisterInputTest : public InputTest
{
protected:
    BooleanRegisterInput::Reference Boolean(uint32_t handle, const char* node)
    {
        return BooleanRegisterInput::Lookup(CompleteObjectHandle(handle, node));
    }
    // Hides the base's value maker of the same signature, so a bare handle is a lookup
    // for every compiler; the value maker stays reachable as InputTest::Boolean.
    BooleanRegisterInput::Reference Boolean(uint32_t handle) { return Boolean(handle, "N1"); }
    using InputTest::Boolean;
};

TEST_F(RegisterInputTest, OneInputPerHandleAndALookupWithoutFactoryCreatesNothingButTheManager)
{
    BooleanRegisterInput::Reference first = Boolean(0x10);
    BooleanRegisterInput::Reference second = Boolean(0x10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_NE(Boolean(0x11).Get(), first.Get());

    // N2 has not been used before in this test, so the lookup that finds no input still has to
    // make that node's manager, one more than counted here.
    const int made = g_managersMade;
    const RegisterInput::Reference none = RegisterInput::Lookup(CompleteObjectHandle(0x10, "N2"), nullptr);
    EXPECT_FALSE(none.Holds());
    EXPECT_EQ(g_managersMade, made + 1) << "the node's manager was made";
    EXPECT_TRUE(RegisterInputHandleSet("N2").IsEmpty());
}

TEST_F(RegisterInputTest, TheStandingReadRidesOnThePollUntilTheLastRelease)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    ASSERT_EQ(Poll()->StatementCount(), 1u);
    {
        // The statement is looked at only under the request's lock, and the block gives the lock
        // up before the releases below, which take the statement out.
        CriticalSectionDR::Acquire guard(Poll()->GetLock());
        const KYRRequest::IRStatement* read = Poll()->CopyStatements()[0];
        EXPECT_EQ(read->Handle(), 0x10u);
        EXPECT_EQ(read->Method(), 21u);
        EXPECT_NE(dynamic_cast<VoidType*>(read->Argument()), nullptr);
    }
    EXPECT_TRUE(Poll()->HasView(input.Get()));
    EXPECT_TRUE(Node()->Queued().empty()) << "nothing is sent by itself";

    BooleanRegisterInput::Reference copy = input;
    // Resetting one of two references must not end the read; the last release takes out the
    // statement, the view on the poll and the registry entry together.
    input.Reset();
    EXPECT_EQ(Poll()->StatementCount(), 1u) << "a hold remains";
    copy.Reset();
    EXPECT_EQ(Poll()->StatementCount(), 0u);
    EXPECT_EQ(Poll()->ViewCount(), 0);
    EXPECT_TRUE(RegisterInputHandleSet().IsEmpty());
}

TEST_F(RegisterInputTest, AnInvalidHandleRaisesAndRegistersNothing)
{
    EXPECT_THROW(Boolean(0xffffffffu), ClientStatement::NotValidKYRHandle);
    EXPECT_TRUE(RegisterInputHandleSet().IsEmpty());
    EXPECT_EQ(Poll()->ViewCount(), 0);
}

TEST_F(RegisterInputTest, ReadValueWithoutARequestSendsOneOfItsOwn)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    KYRRequest* own = input->ReadValue(nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, Poll());
    EXPECT_EQ(own->StatementCount(), 1u);
    // Unlike the standing read, which waits for a poll, this request is queued on the node at once
    // and kept on the input's pending list until it ends, fails or times out.
    EXPECT_EQ(Node()->Queued(), std::vector<KYRRequest*>{own});
    EXPECT_EQ(input->PendingRequestCount(), 1u);
    const ProgramAttributes a = own->GetAttributes();
    EXPECT_EQ(std::vector<uint32_t>({a.Priority, a.Frequency, a.Services, a.Word4, a.Word5, a.ProgramPriority,
                                     a.ProgramFrequency, a.Word8}),
              std::vector<uint32_t>({0, 1, 2, 0, 2, 1, 1, 2}));
    EXPECT_EQ(a.User(), nullptr);
    EXPECT_EQ(a.Password(), nullptr);

    EXPECT_EQ(input->ReadValue(own), own) << "a given request is only added to";
    // The second read joins the request passed in, giving it two statements; the queue stays at
    // one because sending such a request is left to the caller.
    EXPECT_EQ(own->StatementCount(), 2u);
    EXPECT_EQ(Node()->Queued().size(), 1u);
}

TEST_F(RegisterInputTest, OwnRequestsAreRelayedAndLeaveThePendingList)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    Listener listener;
    input->AddView(&listener);
    KYRRequestRef first(input->ReadValue(nullptr));
    KYRRequestRef second(input->ReadValue(nullptr));
    ASSERT_EQ(input->PendingRequestCount(), 2u);

    // Both requests were made before this step of 2500 ms, so the start of the first and the
    // failure of the second are both reported at 2.5 s.
    clock_.Advance(2500);
    first->SignalStart();
    EXPECT_EQ(input->GetCurrentRequest(), first.Get());
    first->SignalEnd();
    EXPECT_EQ(input->GetCurrentRequest(), nullptr);
    EXPECT_FALSE(first->HasView(input.Get()));

    // A failure finishes a request by itself: the second one was never started and gets no end
    // signal, yet it leaves the pending list.
    second->SignalFailure(2, 77);
    ASSERT_EQ(listener.heard_.size(), 3u);
    EXPECT_EQ(listener.heard_[0].name, "RegisterInput::Start");
    EXPECT_EQ(listener.heard_[0].request, first.Get());
    EXPECT_DOUBLE_EQ(listener.heard_[0].seconds, 2.5);
    EXPECT_EQ(listener.heard_[1].name, "RegisterInput::ResponseComplete");
    EXPECT_EQ(listener.heard_[2].name, "RegisterInput::RequestFailed");
    EXPECT_EQ(listener.heard_[2].request, second.Get());
    EXPECT_EQ(listener.heard_[2].status, KYRRequest::StatusOfProgramError(2));
    EXPECT_DOUBLE_EQ(listener.heard_[2].seconds, 2.5);
    EXPECT_EQ(input->PendingRequestCount(), 0u);
    // The listener is declared after the input and so is destroyed before it; the input must not
    // keep a view that points to it.
    input->RemoveView(&listener);
}

TEST_F(RegisterInputTest, AFailedPollOnlyMakesTheValueStale)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    Listener listener;
    input->AddView(&listener);
    Poll()->Answer(0x10, 21, Unsigned(1));
    ASSERT_EQ(input->GetValueState(), 1u);
    // Drops the message about the new value, so that whatever is heard below comes from the poll's
    // own start, failure and end.
    listener.heard_.clear();

    Poll()->SignalStart();
    EXPECT_EQ(input->GetCurrentRequest(), Poll());
    Poll()->SignalFailure(1, 0);
    // State 1 is a current value and 2 a stale one that can still be read; 0 means that there is
    // no value.
    EXPECT_EQ(input->GetValueState(), 2u);
    Poll()->SignalEnd();
    EXPECT_TRUE(listener.heard_.empty()) << "the poll yields no messages of its own";
    EXPECT_TRUE(Poll()->HasView(input.Get()));
    input->RemoveView(&listener);
}

TEST_F(RegisterInputTest, OwnRequestsTimeOutOnlyWhenAPollStartsAfterMoreThan600Seconds)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    // An answered value makes the later change from state 1 to 2 visible. It comes before the
    // listener is added, so its message is not among those counted below.
    Poll()->Answer(0x10, 21, Unsigned(1));
    Listener listener;
    input->AddView(&listener);
    KYRRequestRef own(input->ReadValue(nullptr));

    clock_.Advance(600000);
    // Exactly 600.0 s is not yet too old; the limit has to be exceeded. No timer runs: the age is
    // looked at when the poll starts, so the request, 600.7 s old after the next step, stays
    // pending until the second SignalStart.
    Poll()->SignalStart();
    EXPECT_EQ(input->PendingRequestCount(), 1u) << "600.0 s stays";
    clock_.Advance(700);
    EXPECT_EQ(input->PendingRequestCount(), 1u) << "not before a poll starts";
    Poll()->SignalStart();
    EXPECT_EQ(input->PendingRequestCount(), 0u);
    ASSERT_EQ(listener.heard_.size(), 1u);
    EXPECT_EQ(listener.heard_[0].name, "RegisterInput::RequestFailed");
    EXPECT_EQ(listener.heard_[0].status, 6u);
    EXPECT_NEAR(listener.heard_[0].seconds, 600.7, 1e-6);
    EXPECT_EQ(input->GetValueState(), 2u);
    EXPECT_FALSE(own->HasView(input.Get()));
    input->RemoveView(&listener);
}

TEST_F(RegisterInputTest, AViewThatThrowsIsReportedAndTheMessageDropped)
{
    struct Throwing : Listener
    {
        void OnMessage(PTModel::Message*) override { throw QOXmsg("view fault"); }
    } view;
    BooleanRegisterInput::Reference input = Boolean(0x10);
    input->AddView(&view);
    KYRRequestRef own(input->ReadValue(nullptr));
    // The view throws in the middle of this call. The exception must not reach the code that
    // signals the request, but end as one log entry.
    own->SignalStart();
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 255);
    EXPECT_EQ(entries[0].eventCode, 100);
    // Searching backwards from position 0 tests for a prefix; the line number after it is left
    // open, since it shifts with edits to the source.
    EXPECT_EQ(entries[0].text.rfind("Caught: 'view fault' file reginp line ", 0), 0u) << entries[0].text;
    EXPECT_EQ(entries[0].computer, "Unknown");
    input->RemoveView(&view);
}

TEST_F(RegisterInputTest, TheWatchTablesHoldOnlyWhatDiffers)
{
    const CompleteObjectHandle reg(0x10, "N1");
    // Flags come from the register's own entry, else from its node's, else from the default. Node
    // flags 2 plus the register's 1 give 3, stored as an entry because it differs from the node.
    // Adding 1 to the node makes both 3, and the register's entry goes; clearing 3 brings the node
    // back to the default of 0, and its entry goes too.
    RegisterInput::SetNodeWatchFlags("N1", 2, true);
    EXPECT_EQ(RegisterInput::NodeWatchFlags("N1"), 2u);
    EXPECT_EQ(RegisterInput::RegisterWatchFlags(reg), 2u);
    RegisterInput::SetRegisterWatchFlags(reg, 1, true);
    EXPECT_EQ(RegisterInput::RegisterWatchFlags(reg), 3u);
    EXPECT_TRUE(RegisterInput::HasRegisterWatchEntry(reg));

    RegisterInput::SetNodeWatchFlags("N1", 1, true);
    EXPECT_FALSE(RegisterInput::HasRegisterWatchEntry(reg)) << "the register equals its node now";
    RegisterInput::SetNodeWatchFlags("N1", 3, false);
    EXPECT_FALSE(RegisterInput::HasNodeWatchEntry("N1"));

    RegisterInput::SetNodeWatchFlags("N2", 4, true);
    RegisterInput::SetAllWatchFlags(4, true);
    EXPECT_FALSE(RegisterInput::HasNodeWatchEntry("N2")) << "it equals the default now";
    // Neither the register nor N1 has an entry any more, so the new default of 4 shows through.
    EXPECT_EQ(RegisterInput::RegisterWatchFlags(reg), 4u);
    RegisterInput::SetAllWatchFlags(4, false);
    EXPECT_EQ(RegisterInput::NodeWatchFlags("N2"), 0u);
}

TEST_F(RegisterInputTest, WatchLinesAndThePendingListing)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    RegisterInput::SetRegisterWatchFlags(CompleteObjectHandle(0x10, "N1"), 1, true);
    KYRRequest* own = input->ReadValue(nullptr);
    // How a pointer is written depends on the standard library, so the expected text is made with
    // the same stream operator rather than spelled out.
    std::ostringstream id;
    id << static_cast<const void*>(own);
    EXPECT_NE(diag_.str().find("0x10@N1: read_value request " + id.str()), std::string::npos) << diag_.str();
    EXPECT_NE(diag_.str().find("0x10@N1: send request (1 statements) " + id.str()), std::string::npos);

    std::ostringstream listing;
    input->DiagPendingRequests(listing);
    EXPECT_EQ(listing.str(), "\n0x10@N1: pending requests " + id.str());
    own->SignalEnd();
    std::ostringstream empty;
    input->DiagPendingRequests(empty);
    EXPECT_EQ(empty.str(), "");
}

TEST_F(RegisterInputTest, HandleSetsByNode)
{
    BooleanRegisterInput::Reference a = Boolean(0x10);
    BooleanRegisterInput::Reference b = Boolean(0x20, "N2");
    EXPECT_EQ(RegisterInputHandleSet().Entries(), 2u);
    RegisterInputHandleSet ofN2("N2");
    ASSERT_EQ(ofN2.Entries(), 1u);
    EXPECT_TRUE(ofN2.Contains(CompleteObjectHandle(0x20, "N2")));
    EXPECT_TRUE(RegisterInputHandleSet("n2").IsEmpty()) << "names compare exactly";
}

TEST_F(RegisterInputTest, ConcurrentLookupsAndReleasesKeepOneInput)
{
    // This input stays held throughout, so the final counts of 1 are its registry entry and its
    // statement on the poll; a leftover of 0x31 would make them larger.
    BooleanRegisterInput::Reference keep = Boolean(0x30);
    std::atomic<bool> same{true};
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            // In each round this thread may create 0x31 and give up its last hold while the other
            // thread does the same, so creation races with removal. While the first reference is
            // held, the second lookup must find that very input and not a new one.
            BooleanRegisterInput::Reference mine = Boolean(0x31);
            BooleanRegisterInput::Reference other = Boolean(0x31);
            if (mine.Get() != other.Get()) {
                same = false;
            }
        }
    };
    std::thread t1(work);
    std::thread t2(work);
    t1.join();
    t2.join();
    EXPECT_TRUE(same);
    EXPECT_EQ(RegisterInputHandleSet().Entries(), 1u);
    EXPECT_EQ(Poll()->StatementCount(), 1u) << "each released input took its read out";
}

// The boolean input: each row delivers one result and says what follows.
struct BooleanStep
{
    const char* name;
    int kind; // 0 unsigned, 1 boolean, 2 exception, 3 text
    uint32_t value;
    bool state;
    bool changed;
    bool logged;
};

std::ostream& operator<<(std::ostream& os, const BooleanStep& step)
{
    return os << step.name;
}

class BooleanInputSequence : public RegisterInputTest, public ::testing::WithParamInterface<std::vector<BooleanStep>>
{
};

TEST_P(BooleanInputSequence, StateChangesAndEntries)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    Listener listener;
    input->AddView(&listener);
    try {
        // Before a value has come GetState raises instead of returning a default, so a caller has
        // to look at GetValueState first, as the loop below does.
        input->GetState();
        ADD_FAILURE() << "no state before the first value";
    } catch (const QOXmsg& failure) {
        EXPECT_STREQ(failure.Text().Data(), "State is unavailable");
    }
    for (const BooleanStep& step : GetParam()) {
        SCOPED_TRACE(step.name);
        PICType* result = nullptr;
        switch (step.kind) {
        case 0:
            result = Unsigned(step.value);
            break;
        case 1:
            // Qualified, because a plain Boolean with one argument would look up a register input.
            result = InputTest::Boolean(step.value);
            break;
        case 2:
            result = Exception(step.value);
            break;
        default:
            result = MakeStringValue(&blob_, "on");
            break;
        }
        listener.heard_.clear();
        log_.Clear();
        // A result of the wrong kind is to be logged, not thrown at whoever delivers the poll's
        // answer.
        try {
            Poll()->Answer(0x10, 21, result);
        } catch (const QOXmsg& f) {
            ADD_FAILURE() << f.Text().Data();
        }
        EXPECT_EQ(listener.heard_.size(), step.changed ? 1u : 0u);
        const auto entries = Entries();
        ASSERT_EQ(entries.size(), step.logged ? 1u : 0u);
        if (step.logged) {
            EXPECT_EQ(entries[0].priority, 63);
            EXPECT_EQ(entries[0].eventCode, 300);
            EXPECT_EQ(entries[0].text.rfind("0x10@N1::Register_read_value returned ", 0), 0u) << entries[0].text;
            EXPECT_EQ(entries[0].computer, "RECORDPUMP");
        }
        // The state column of a row is not compared when the input is left without a value.
        if (input->GetValueState() != 0) {
            EXPECT_EQ(input->GetState(), step.state);
        }
    }
    input->RemoveView(&listener);
}

// The first zero counts as a change because there was no value before it, while a boolean one
// after 5 does not, since both mean true. Exception code 5 brings a change but no entry. Code 9
// and a text are logged instead, and leave the state as it was.
INSTANTIATE_TEST_SUITE_P(Steps, BooleanInputSequence,
                         ::testing::Values(std::vector<BooleanStep>{{"zero first", 0, 0, false, true, false},
                                                                    {"zero again", 0, 0, false, false, false},
                                                                    {"five", 0, 5, true, true, false},
                                                                    {"boolean one", 1, 1, true, false, false}},
                                           std::vector<BooleanStep>{{"no value", 2, 5, false, true, false},
                                                                    {"one", 1, 1, true, true, false},
                                                                    {"other code", 2, 9, true, false, true},
                                                                    {"text", 3, 0, true, false, true},
                                                                    {"no value again", 2, 5, false, true, false}},
                                           std::vector<BooleanStep>{{"text first", 3, 0, false, false, true}}),
                         [](const ::testing::TestParamInfo<std::vector<BooleanStep>>& info) {
                             return std::string("Sequence") + std::to_string(info.index);
                         });

TEST_F(RegisterInputTest, TheBooleanWatchLine)
{
    BooleanRegisterInput::Reference input = Boolean(0x10);
    // The flag is set on the node only and reaches the register because that has no entry of its
    // own.
    RegisterInput::SetNodeWatchFlags("N1", 1, true);
    Poll()->Answer(0x10, 21, Unsigned(1));
    EXPECT_NE(diag_.str().find("0x10@N1: read_value response 0\n1"), std::string::npos) << diag_.str();
}

// Selection by text.
struct Visit
{
    std::vector<std::string> handles;
    // Counts calls made with a null input, which stand for a handle in the text that has no input.
    int nulls = 0;
};

bool Record(RegisterInput* input, va_list arguments)
{
    // The arguments must be read in the order and with the types in which the calls below pass
    // them: the Visit pointer, then an int.
    Visit* visit = va_arg(arguments, Visit*);
    const int answer = va_arg(arguments, int);
    if (input == nullptr) {
        ++visit->nulls;
    } else {
        visit->handles.push_back(input->HandleText());
    }
    return answer != 0;
}

TEST_F(RegisterInputTest, SelectionByText)
{
    Visit none;
    // There is no input yet, so the callback, which would answer false, is not called and the
    // result stays true.
    EXPECT_TRUE(ApplyToRegisterInputsV(" \t\n", &Record, &none, 0)) << "no inputs: nothing is called";
    EXPECT_TRUE(none.handles.empty());

    BooleanRegisterInput::Reference a = Boolean(0x10);
    BooleanRegisterInput::Reference b = Boolean(0x20, "N2");
    BooleanRegisterInput::Reference c = Boolean(0x21, "N2");

    Visit all;
    EXPECT_FALSE(ApplyToRegisterInputsV("", &Record, &all, 0)) << "the answers make the result";
    EXPECT_EQ(all.handles.size(), 3u) << "every input is visited after a false answer";

    Visit nodes;
    EXPECT_TRUE(ApplyToRegisterInputsV("N2\tN1", &Record, &nodes, 1));
    ASSERT_EQ(nodes.handles.size(), 3u);
    EXPECT_EQ(nodes.handles[2], "0x10@N1") << "the first node's inputs come first";

    Visit unknown;
    // An unknown node selects nothing, so the result stays true; an unknown handle, further down,
    // calls the callback with null, and its answer counts.
    EXPECT_TRUE(ApplyToRegisterInputsV("N3", &Record, &unknown, 0));
    EXPECT_TRUE(unknown.handles.empty());

    Visit handles;
    // Numbers follow C notation: 0x20 is hexadecimal, 041 is octal for 33 or 0x21, and 16 is
    // decimal for 0x10.
    EXPECT_TRUE(ApplyToRegisterInputsV("0x20@N2 041@N2 16@N1", &Record, &handles, 1));
    EXPECT_EQ(handles.handles, (std::vector<std::string>{"0x20@N2", "0x21@N2", "0x10@N1"}));

    Visit missing;
    EXPECT_FALSE(ApplyToRegisterInputsV("0x11@N1", &Record, &missing, 0));
    EXPECT_EQ(missing.nulls, 1);
    EXPECT_TRUE(missing.handles.empty());
}

} // namespace
} // namespace inputs
