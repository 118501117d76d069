// The event log's register input: the status read and its message.
#include "recordpump/coordinators/EventLogRegisterInput.h"

#include "InputFixture.h"
#include "recordpump/client/LogRegisterInput.h"

namespace inputs
{
namespace
{

// Each test talks to the event input found for handle 0x30 on N1 and sees its messages through
// listener_, which SetUp adds as a view.
class EventInputTest : public InputTest
{
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        input_ = EventLogRegisterInput::Find(CompleteObjectHandle(0x30, "N1"));
        ASSERT_TRUE(input_);
        input_->AddView(&listener_);
    }
    void TearDown() override
    {
        // The view is taken off while input_ still refers to the input; after Reset there is
        // nothing left to call RemoveView through.
        input_->RemoveView(&listener_);
        input_.Reset();
        InputTest::TearDown();
    }

    // Builds a status answer in blob_ whose entries count up from fixed starts: Status(2) holds
    // (0x40, 128, 0) and (0x41, 129, 1).
    PICStrucArray<AlarmType>* Status(uint32_t entries)
    {
        auto* array = new (&blob_) PICStrucArray<AlarmType>(&blob_);
        for (uint32_t i = 0; i < entries; ++i) {
            array->Append(new (&blob_) AlarmType(Unsigned(0x40 + i), Unsigned(128 + i), Unsigned(i), &blob_));
        }
        return array;
    }

    struct StatusListener : Listener
    {
        // Messages of other kinds fail the cast and leave both vectors alone, so the size of
        // counts is the number of status messages, and a message with no entries still shows up as
        // a 0.
        void OnMessage(PTModel::Message* message) override
        {
            if (auto* m = dynamic_cast<EventLogRegisterInput::NewEventStatus*>(message)) {
                counts.push_back(m->Status()->Count());
                requests.push_back(m->Request());
            }
        }
        std::vector<uint32_t> counts;
        std::vector<KYRRequest*> requests;
    };

    StatusListener listener_;
    EventLogRegisterInput::Reference input_;
};

TEST_F(EventInputTest, AStatusAnswerIsPostedToTheViews)
{
    KYRRequest* request = input_->RequestEventStatus(nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_NE(request, Poll()) << "a request of its own";
    ASSERT_EQ(Held(request)->Answer(0x30, 45, Status(2)), 1) << "one status read, method 45";
    ASSERT_EQ(listener_.counts.size(), 1u);
    EXPECT_EQ(listener_.counts[0], 2u);
    EXPECT_EQ(listener_.Names().back(), "EventLogRegisterInput::NewEventStatus");
    EXPECT_EQ(input_->GetProgramPriority(), 2u);
}

TEST_F(EventInputTest, AGivenRequestCarriesTheReadAndOtherAnswersPostNothing)
{
    EXPECT_EQ(input_->RequestEventStatus(Poll()), Poll());
    // The read takes both answers, since Answer returns 1, but neither an unsigned nor an
    // exception is a status array and nothing is posted. The empty array further down is one, and
    // posts a count of 0.
    EXPECT_EQ(Poll()->Answer(0x30, 45, Unsigned(7)), 1);
    EXPECT_EQ(Poll()->Answer(0x30, 45, Exception(5)), 1);
    EXPECT_TRUE(listener_.counts.empty());
    EXPECT_EQ(Poll()->Answer(0x30, 45, Status(0)), 1);
    ASSERT_EQ(listener_.counts.size(), 1u);
    EXPECT_EQ(listener_.counts[0], 0u);
}

TEST_F(EventInputTest, AnotherKindOfInputOfTheHandleIsNotAnEventInput)
{
    const LogRegisterInput::Reference plain = LogRegisterInput::Find(CompleteObjectHandle(0x31, "N1"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(EventLogRegisterInput::Find(CompleteObjectHandle(0x31, "N1")));
    EXPECT_TRUE(LogRegisterInput::Find(CompleteObjectHandle(0x30, "N1"))) << "an event input is a log input";
}

} // namespace
} // namespace inputs
