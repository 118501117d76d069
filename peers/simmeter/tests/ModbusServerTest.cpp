/*
 * Runs the simulated meter's Modbus TCP server on a loopback port and checks it from the client's
 * side. Ordinary requests go through libmodbus; exact bytes, several requests in one send and the
 * transaction number of an answer need the raw socket with the mbap framing. The fixture gives
 * each test a new model and server, so written registers and switched-on faults do not reach the
 * next test. The last tests start the meter program as a child process instead. Addresses on the
 * wire are one below the model's register numbers, so register 1000 is read at 999.
 */
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AlderMeter.h"
#include "ChildProcess.h"
#include "Mbap.h"
#include "ModbusServer.h"

namespace
{

using simmeter::AlderMeter;
using simmeter::ModbusServer;

constexpr int kUnit = 7;

// Closes before freeing, because modbus_free releases the context without closing its socket. A
// unique_ptr does not call its deleter for null, so an empty Client needs no check here.
struct ModbusDeleter
{
    void operator()(modbus_t* context) const
    {
        modbus_close(context);
        modbus_free(context);
    }
};
using Client = std::unique_ptr<modbus_t, ModbusDeleter>;

// A libmodbus client connected to the port; short time-outs where no answer is the
// expected outcome.
Client Connect(uint16_t port, int unit = kUnit, uint32_t timeoutMs = 5000)
{
    Client client(modbus_new_tcp("127.0.0.1", port));
    if (!client) {
        return client;
    }
    modbus_set_slave(client.get(), unit);
    // libmodbus takes seconds and microseconds apart: 300 ms becomes 0 and 300000, 5000 ms becomes
    // 5 and 0.
    modbus_set_response_timeout(client.get(), timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    if (modbus_connect(client.get()) != 0) {
        // A failed connection gives the same empty Client as a failed allocation, so callers have
        // one thing to assert before use.
        client.reset();
    }
    return client;
}

class ModbusServerTest : public ::testing::Test
{
protected:
    // Port 0 lets the system pick a free port, and Start returns the one to connect to.
    void SetUp() override { port_ = server_.Start(0); }

    // Declared before the server, which is built on it, so that it is constructed first and
    // destroyed last.
    AlderMeter meter_;
    ModbusServer server_{meter_, kUnit};
    uint16_t port_ = 0;
};

TEST_F(ModbusServerTest, LibmodbusReadsAndWritesTheModelsRegistersAndBits)
{
    Client client = Connect(port_);
    ASSERT_TRUE(client);
    uint16_t words[10] = {};
    ASSERT_EQ(modbus_read_registers(client.get(), 1000 - 1, 10, words), 10) << modbus_strerror(errno);
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(words[i], AlderMeter::Reading(1000 + i)) << i;
    }

    // Writes three registers with one request and a fourth with the single-register function, then
    // reads them as one block. The look into meter_ shows that the values reached the model
    // itself.
    const uint16_t setup[3] = {0x0102, 0xBEEF, 7};
    ASSERT_EQ(modbus_write_registers(client.get(), 4000 - 1, 3, setup), 3) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_register(client.get(), 4003 - 1, 0x4242), 1);
    ASSERT_EQ(modbus_read_registers(client.get(), 4000 - 1, 4, words), 4);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 4), (std::vector<uint16_t>{0x0102, 0xBEEF, 7, 0x4242}));
    EXPECT_EQ(meter_.Get(4001), 0xBEEF);

    uint8_t bits[12] = {};
    // Address 0 is coil 1, so the coils that start on are 3, 6, 9 and 12, at addresses 2, 5, 8 and
    // 11.
    ASSERT_EQ(modbus_read_bits(client.get(), 0, 12, bits), 12) << modbus_strerror(errno);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(bits[i], (i + 1) % 3 == 0 ? 1 : 0) << i;
    }
    ASSERT_EQ(modbus_read_input_bits(client.get(), 0, 4, bits), 4);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 4), (std::vector<uint8_t>{1, 0, 1, 0}));
    const uint8_t on[2] = {1, 1};
    ASSERT_EQ(modbus_write_bits(client.get(), 0, 2, on), 2);
    // Coil 3 starts on, so this shows a bit being cleared; the two coils before it start off and
    // show bits being set.
    ASSERT_EQ(modbus_write_bit(client.get(), 2, 0), 1);
    ASSERT_EQ(modbus_read_bits(client.get(), 0, 3, bits), 3);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{1, 1, 0}));
    // Address 9 is input register 10, which reads 0x100 + 10 = 0x10A.
    ASSERT_EQ(modbus_read_input_registers(client.get(), 9, 2, words), 2);
    EXPECT_EQ(words[0], 0x10A);
    EXPECT_EQ(words[1], 0x10B);
}

// A raw socket to the server, for what no client library sends.
class RawSocket
{
public:
    explicit RawSocket(uint16_t port)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket_);
            // Keeps the destructor from closing the descriptor a second time and makes a later
            // send fail.
            socket_ = -1;
        }
    }
    ~RawSocket()
    {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    bool Send(const mbap::Bytes& bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. A partial send counts as failure.
        return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The next frame; nothing at end of stream or after the bound.
    std::optional<mbap::Frame> Receive(int boundMs = 10000)
    {
        mbap::FrameReader reader;
        uint8_t buffer[300];
        while (reader.state() == mbap::FrameReader::Partial) {
            pollfd wait = {socket_, POLLIN, 0};
            // The bound applies to each wait for more bytes, not to the frame as a whole.
            if (poll(&wait, 1, boundMs) <= 0) {
                return std::nullopt;
            }
            // Asks for no more than the frame still lacks. The reader lives for one call, so any
            // byte of the next frame taken here would be lost to the next Receive.
            const ssize_t got = ::recv(socket_, buffer, reader.Wanted(), 0);
            if (got <= 0) {
                return std::nullopt;
            }
            reader.Take(buffer, size_t(got));
        }
        if (reader.state() != mbap::FrameReader::Complete) {
            return std::nullopt;
        }
        return reader.frame();
    }
    // True when the peer closed within the bound.
    bool Closed(int boundMs = 10000)
    {
        // A closed connection polls as readable, and recv then gives 0, or -1 after a reset. A
        // byte of data means the peer still answered, so the result is false and that byte is
        // consumed.
        pollfd wait = {socket_, POLLIN, 0};
        uint8_t byte = 0;
        return poll(&wait, 1, boundMs) == 1 && ::recv(socket_, &byte, 1, 0) <= 0;
    }
    int socket_ = -1;
};

// The request and the expected reply, both from the function code on; the header is added and
// removed by the framing.
struct RawCase
{
    const char* name;
    std::vector<uint8_t> pdu;
    std::vector<uint8_t> answer;
};

void PrintTo(const RawCase& c, std::ostream* out)
{
    *out << c.name;
}

// WithParamInterface is used rather than TestWithParam because the fixture already derives from
// Test, and a second Test base would be ambiguous.
class RawRequests : public ModbusServerTest, public ::testing::WithParamInterface<RawCase>
{
};

TEST_P(RawRequests, AnswerTheModelsPdu)
{
    RawSocket socket(port_);
    ASSERT_TRUE(socket.Send(mbap::Encode(0x0102, kUnit, GetParam().pdu.data(), GetParam().pdu.size())));
    const std::optional<mbap::Frame> answer = socket.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->transaction, 0x0102);
    EXPECT_EQ(answer->pdu, GetParam().answer);
}

TEST_F(ModbusServerTest, LibmodbusSeesTheExceptionReplies)
{
    Client client = Connect(port_);
    ASSERT_TRUE(client);
    // libmodbus adds the rest of the header to these two bytes, the unit and a function code the
    // server does not know.
    const uint8_t raw[] = {kUnit, 7};
    ASSERT_GT(modbus_send_raw_request(client.get(), raw, sizeof raw), 0);
    uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    // Nine bytes are the 7-byte header, the function code with its top bit set (0x07 becomes 0x87)
    // and the exception code.
    ASSERT_EQ(modbus_receive_confirmation(client.get(), reply), 9) << modbus_strerror(errno);
    EXPECT_EQ(reply[7], 0x87);
    EXPECT_EQ(reply[8], 1);
    uint8_t bits[8] = {};
    // Coils 61 to 68 run past the end of the bank. libmodbus reports the server's exception 2 as
    // -1 with errno EMBXILADD.
    EXPECT_EQ(modbus_read_bits(client.get(), 60, 8, bits), -1);
    EXPECT_EQ(errno, EMBXILADD);
}

// An exception reply is the function code plus 0x80 and one code: 101 is 0x65, so it becomes 0xE5.
// Code 1 is an unknown function, 2 a range past the end, 3 a bad value or length. The pair at
// 65500 shows the order of the checks: both ranges run past 65535, but 126 registers are too many
// and give 3, while 125 are allowed and give 2. In ScatteredRead the byte count 6 covers two
// leading bytes and two 16-bit addresses, and the answer has the same two bytes and two values.
INSTANTIATE_TEST_SUITE_P(
    Pdus, RawRequests,
    ::testing::Values(
        RawCase{"UnknownFunction", {7}, {0x87, 1}}, RawCase{"Function101", {101, 0, 4, 0, 1, 0, 0, 2}, {0xE5, 1}},
        RawCase{"ReadCountZero", {3, 0x03, 0xE7, 0, 0}, {0x83, 3}},
        RawCase{"ReadPastTheLastRegister", {3, 0xFF, 0xFF, 0, 2}, {0x83, 2}},
        // The quantity is checked before the address.
        RawCase{"Read126At65500", {3, 0xFF, 0xDC, 0, 126}, {0x83, 3}},
        RawCase{"Read125At65500", {3, 0xFF, 0xDC, 0, 125}, {0x83, 2}},
        RawCase{"WriteCountZeroPastTheEnd", {16, 0xFF, 0xFF, 0, 0, 0}, {0x90, 3}},
        RawCase{"WritePastTheLastRegister", {16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}, {0x90, 2}},
        // A request of the wrong length is an illegal data value.
        RawCase{"ReadOneByteLonger", {3, 0x03, 0xE7, 0, 1, 0}, {0x83, 3}},
        RawCase{"WriteOneOneByteLonger", {6, 0x03, 0xE7, 0, 1, 0}, {0x86, 3}},
        RawCase{"WriteOneOneByteShort", {6, 0x03, 0xE7, 0}, {0x86, 3}},
        RawCase{"WriteManyCut", {16, 0x03, 0xE7, 0}, {0x90, 3}},
        RawCase{"WriteManyOneByteLonger", {16, 0x03, 0xE7, 0, 1, 2, 0, 1, 0}, {0x90, 3}},
        RawCase{"FileRecordOneByteLonger", {20, 7, 6, 0, 1, 0, 0, 0, 1, 0}, {0x94, 3}},
        RawCase{"CoilsPastTheBank", {1, 0, 60, 0, 8}, {0x81, 2}},
        RawCase{"InputRegistersPastTheBank", {4, 0, 199, 0, 2}, {0x84, 2}},
        RawCase{"CoilValueNeitherOnNorOff", {5, 0, 1, 0x12, 0x34}, {0x85, 3}},
        RawCase{"ScatteredRead", {100, 6, 4, 9, 0x03, 0xE7, 0x03, 0xE9}, {100, 6, 4, 9, 0x1B, 0x5B, 0x1B, 0x69}},
        RawCase{"ScatteredReadBadCount", {100, 3, 4, 9, 0x03}, {0xE4, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusServerTest, AnotherUnitIdGetsNoAnswerAndTheConnectionStays)
{
    Client other = Connect(port_, kUnit + 1, 300);
    ASSERT_TRUE(other);
    uint16_t word = 0;
    EXPECT_EQ(modbus_read_registers(other.get(), 999, 1, &word), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The same connection is used again with the right unit, which shows that the ignored request
    // did not close it. The flush drops leftover bytes, so none can be taken for the next reply.
    modbus_set_slave(other.get(), kUnit);
    modbus_flush(other.get());
    EXPECT_EQ(modbus_read_registers(other.get(), 999, 1, &word), 1) << modbus_strerror(errno);
    EXPECT_EQ(word, AlderMeter::Reading(1000));
}

TEST_F(ModbusServerTest, TwoClientsAtOnceAreBothServed)
{
    Client first = Connect(port_);
    Client second = Connect(port_);
    ASSERT_TRUE(first && second);
    uint16_t word = 0;
    // The later client asks first and the calls alternate while both stay connected. A server that
    // finished one connection before turning to the next would leave this read waiting.
    ASSERT_EQ(modbus_read_registers(second.get(), 1001, 1, &word), 1);
    EXPECT_EQ(word, AlderMeter::Reading(1002));
    ASSERT_EQ(modbus_read_registers(first.get(), 1002, 1, &word), 1);
    EXPECT_EQ(word, AlderMeter::Reading(1003));
    ASSERT_EQ(modbus_read_registers(second.get(), 1003, 1, &word), 1);
    EXPECT_EQ(word, AlderMeter::Reading(1004));
}

TEST_F(ModbusServerTest, BroadcastIsCarriedOutUnansweredAndRequestsAreAnsweredInOrder)
{
    RawSocket socket(port_);
    const mbap::Bytes write = {6, 0x0F, 0x9F, 0x12, 0x34}; // register 4000
    const mbap::Bytes read = {3, 0x0F, 0x9F, 0x00, 0x01};
    // Unit 0 is the Modbus broadcast. The write and three reads of the same register go out in one
    // send; the first answer carries id 2, so the write got no reply, and the value 0x1234 shows
    // it was carried out before the reads.
    mbap::Bytes stream = mbap::Encode(1, 0, write.data(), write.size());
    for (uint16_t id = 2; id <= 4; ++id) {
        const mbap::Bytes frame = mbap::Encode(id, kUnit, read.data(), read.size());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(socket.Send(stream));
    for (uint16_t id = 2; id <= 4; ++id) {
        const std::optional<mbap::Frame> answer = socket.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->transaction, id);
        EXPECT_EQ(answer->unit, kUnit);
        EXPECT_EQ(answer->pdu, (mbap::Bytes{3, 2, 0x12, 0x34}));
    }
}

TEST_F(ModbusServerTest, AMalformedFrameClosesOnlyItsConnection)
{
    RawSocket bad(port_);
    Client good = Connect(port_);
    ASSERT_TRUE(good);
    // Length 1 covers the unit alone and leaves no PDU, so the frame is malformed at its header.
    ASSERT_TRUE(bad.Send({0, 1, 0, 0, 0, 1, kUnit}));
    EXPECT_TRUE(bad.Closed());
    uint16_t word = 0;
    EXPECT_EQ(modbus_read_registers(good.get(), 999, 1, &word), 1);
}

TEST_F(ModbusServerTest, FaultsWrongTransactionDropAndClose)
{
    const mbap::Bytes read = {3, 0x03, 0xE7, 0x00, 0x01};
    {
        // One server lives through all three blocks, so the first two clear their fault at the end
        // to let the next be seen alone. Each block opens its own connection after setting the
        // fault.
        server_.faults.wrongTransaction = true;
        RawSocket socket(port_);
        ASSERT_TRUE(socket.Send(mbap::Encode(0x00FF, kUnit, read.data(), read.size())));
        const std::optional<mbap::Frame> answer = socket.Receive();
        ASSERT_TRUE(answer);
        // The wrong number is one higher: 0x00FF becomes 0x0100, which also shows the carry into
        // the high byte.
        EXPECT_EQ(answer->transaction, 0x0100);
        server_.faults.wrongTransaction = false;
    }
    {
        server_.faults.dropEvery = 2;
        RawSocket socket(port_);
        mbap::Bytes stream;
        // Three requests in one send, of which two are answered; the frame after id 1 must already
        // be id 3.
        for (uint16_t id = 1; id <= 3; ++id) {
            const mbap::Bytes frame = mbap::Encode(id, kUnit, read.data(), read.size());
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(socket.Send(stream));
        // The second answer is the one dropped.
        const std::optional<mbap::Frame> first = socket.Receive();
        const std::optional<mbap::Frame> third = socket.Receive();
        ASSERT_TRUE(first && third);
        EXPECT_EQ(first->transaction, 1);
        EXPECT_EQ(third->transaction, 3);
        server_.faults.dropEvery = 0;
    }
    {
        // The first request is still answered. After the second the stream must end without a byte
        // of reply, as Closed is false when data arrives.
        server_.faults.closeAfter = 1;
        RawSocket socket(port_);
        ASSERT_TRUE(socket.Send(mbap::Encode(1, kUnit, read.data(), read.size())));
        EXPECT_TRUE(socket.Receive());
        ASSERT_TRUE(socket.Send(mbap::Encode(2, kUnit, read.data(), read.size())));
        EXPECT_TRUE(socket.Closed());
    }
}

TEST_F(ModbusServerTest, FaultsAnotherUnitsAnswer)
{
    const mbap::Bytes read = {3, 0x03, 0xE7, 0x00, 0x01};
    {
        // Two frames come back for one request: first a copy with the same PDU under unit 8, then
        // the real answer under unit 7. The order of the two Receive calls depends on this.
        server_.faults.otherUnitFirst = true;
        RawSocket socket(port_);
        ASSERT_TRUE(socket.Send(mbap::Encode(5, kUnit, read.data(), read.size())));
        const std::optional<mbap::Frame> copy = socket.Receive();
        const std::optional<mbap::Frame> answer = socket.Receive();
        ASSERT_TRUE(copy && answer);
        EXPECT_EQ(copy->unit, kUnit + 1);
        EXPECT_EQ(copy->pdu, answer->pdu);
        EXPECT_EQ(answer->unit, kUnit);
        EXPECT_EQ(answer->transaction, 5);
        server_.faults.otherUnitFirst = false;
    }
    // Here the answer itself bears unit 8 while its transaction number is right, so a client can
    // notice it by the unit alone.
    server_.faults.wrongUnit = true;
    RawSocket socket(port_);
    ASSERT_TRUE(socket.Send(mbap::Encode(6, kUnit, read.data(), read.size())));
    const std::optional<mbap::Frame> answer = socket.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->unit, kUnit + 1);
    EXPECT_EQ(answer->transaction, 6);
}

TEST_F(ModbusServerTest, ADelayedAnswerOutlastsTheClientsTimeOut)
{
    // Ten times the client's 200 ms time-out, so the read gives up well before the answer is due,
    // even on a slow machine.
    server_.faults.delayMs = 2000;
    Client client = Connect(port_, kUnit, 200);
    ASSERT_TRUE(client);
    uint16_t word = 0;
    EXPECT_EQ(modbus_read_registers(client.get(), 999, 1, &word), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(SimmeterProgram, ListensWhereItSaysAndKeepsItsStateFile)
{
    // The process id keeps runs at the same time apart. Removing the file first keeps one left
    // under the same id from feeding the first start.
    const std::string state =
        (std::filesystem::temp_directory_path() / ("simmeter_state_" + std::to_string(getpid()))).string();
    std::filesystem::remove(state);
    const std::vector<std::string> arguments = {"--port", "0", "--model", "Alder", "--unit", "3", "--state", state};
    {
        peertest::ChildProcess meter(SIMMETER_PATH, arguments);
        const uint16_t port = meter.ListeningPort();
        ASSERT_NE(port, 0);
        Client client = Connect(port, 3);
        ASSERT_TRUE(client);
        ASSERT_EQ(modbus_write_register(client.get(), 4099, 0x5151), 1) << modbus_strerror(errno);
        // The first program must have ended, with status 0, before the second starts on the same
        // state file.
        EXPECT_EQ(meter.Stop(), 0);
    }
    {
        peertest::ChildProcess meter(SIMMETER_PATH, arguments);
        const uint16_t port = meter.ListeningPort();
        ASSERT_NE(port, 0);
        Client client = Connect(port, 3);
        ASSERT_TRUE(client);
        uint16_t words[2] = {};
        ASSERT_EQ(modbus_read_registers(client.get(), 4099, 1, words), 1);
        EXPECT_EQ(words[0], 0x5151);
        // Register 1010 was not written, so it must still give the model's own reading after the
        // restart.
        ASSERT_EQ(modbus_read_registers(client.get(), 1009, 1, words), 1);
        EXPECT_EQ(words[0], AlderMeter::Reading(1010));
    }
    std::filesystem::remove(state);
}

TEST(SimmeterProgram, RefusesUnknownModelsAndBadOptions)
{
    // In turn: an unknown model, no unit, a port above 65535 and a count that is not a number.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port", "0", "--model", "Oak", "--unit", "1"},
          std::vector<std::string>{"--port", "0", "--model", "Alder"},
          std::vector<std::string>{"--port", "70000", "--model", "Alder", "--unit", "1"},
          std::vector<std::string>{"--port", "0", "--model", "Alder", "--unit", "1", "--drop-every", "x"}}) {
        peertest::ChildProcess meter(SIMMETER_PATH, arguments);
        EXPECT_FALSE(meter.Line()) << arguments[3];
        const int status = meter.Stop();
        // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first; a
        // crash fails the test too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments[3];
    }
}

} // namespace
