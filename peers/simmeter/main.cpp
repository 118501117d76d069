// simmeter --port <n> --model Alder --unit <u> [--state <file>] [--delay-ms <k>]
// [--drop-every <n>] [--close-after <k>] [--wrong-transaction]: a simulated meter
// serving Modbus TCP on 127.0.0.1; port 0 takes any and the port is printed as
// "listening <port>". The state file, when given, is read at start (when it exists)
// and written after every request that changed the meter. Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "AlderMeter.h"
#include "ModbusServer.h"

namespace
{

// Reads a whole decimal number up to maximum. strtoul would turn a negative number into a huge
// one, so a leading minus is refused, and *end catches leftovers such as the x in 12x.
std::optional<unsigned long> Number(const std::string& text, unsigned long maximum)
{
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || number > maximum) {
        return std::nullopt;
    }
    return number;
}

int Usage()
{
    std::cerr << "usage: simmeter --port <n> --model Alder --unit <u> [--state <file>] [--delay-ms <k>] "
                 "[--drop-every <n>] [--close-after <k>] [--wrong-transaction]"
              << std::endl;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<unsigned long> port;
    std::optional<unsigned long> unit;
    std::string model;
    std::string state;
    std::optional<unsigned long> delay;
    std::optional<unsigned long> dropEvery;
    std::optional<unsigned long> closeAfter;
    bool wrongTransaction = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        // The one option without a value, so it is handled before the hasValue check and may come
        // last.
        if (option == "--wrong-transaction") {
            wrongTransaction = true;
            continue;
        }
        if (!hasValue) {
            return Usage();
        }
        const std::string value = argv[++i];
        if (option == "--port") {
            port = Number(value, 65535);
            if (!port) {
                return Usage();
            }
        } else if (option == "--unit") {
            unit = Number(value, 255);
            if (!unit) {
                return Usage();
            }
        } else if (option == "--model") {
            model = value;
        } else if (option == "--state") {
            state = value;
        } else if (option == "--delay-ms" && (delay = Number(value, 3600000))) {
        } else if (option == "--drop-every" && (dropEvery = Number(value, 0xFFFFFFFFul))) {
        } else if (option == "--close-after" && (closeAfter = Number(value, 0x7FFFFFFFul))) {
        } else {
            // An unknown option ends here, and so does a bad number for the three options above:
            // Number then gives nothing, which makes the condition false.
            return Usage();
        }
    }
    // Tests whether a port was given, not its value, so port 0 passes.
    if (!port || !unit || model.empty()) {
        return Usage();
    }
    if (model != "Alder") {
        std::cerr << "simmeter: unknown model " << model << std::endl;
        return 2;
    }
    simmeter::AlderMeter meter;
    // A state file that does not exist yet is no error; one that exists but does not load ends the
    // program.
    if (!state.empty() && std::filesystem::exists(state) && !meter.Load(state)) {
        std::cerr << "simmeter: cannot read the state file " << state << std::endl;
        return 1;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked before the server starts its threads, because they inherit the mask. Otherwise a
    // signal could end the process in one of them instead of waiting for sigwait.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    try {
        // meter and state are declared before the server, so they outlive the threads that use
        // them here. A failed save is reported and serving goes on.
        simmeter::ModbusServer server(meter, static_cast<uint8_t>(*unit), [&meter, &state] {
            if (meter.changed && !state.empty() && !meter.Save(state)) {
                std::cerr << "simmeter: cannot write the state file " << state << std::endl;
            }
        });
        server.faults.delayMs = static_cast<uint32_t>(delay.value_or(0));
        server.faults.dropEvery = static_cast<uint32_t>(dropEvery.value_or(0));
        // 0 is a real setting that closes a connection on its first request, so an absent option
        // has to become -1.
        server.faults.closeAfter = closeAfter ? static_cast<int32_t>(*closeAfter) : -1;
        server.faults.wrongTransaction = wrongTransaction;
        // The faults are set before Start, so the first connection already meets them. The socket
        // is listening when the line is printed, and endl flushes it at once to a program waiting
        // on a pipe.
        std::cout << "listening " << server.Start(static_cast<uint16_t>(*port)) << std::endl;
        int signal = 0;
        sigwait(&stops, &signal);
        server.Stop();
    } catch (const std::exception& error) {
        // Standard error is this program's interface to whoever runs it.
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 0;
}
