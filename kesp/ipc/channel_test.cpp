/*
 * Checks channels over real sockets, first the frames alone and then the named server around them.
 * The framing cases write whole, cut or forged frames into one end of a socket pair and compare
 * what readFrame or FrameReader gives at the other; a second thread takes one side where the bytes
 * may outgrow the socket's buffer. Where a server case exchanges data it listens, connects and
 * accepts in that order, as the new connection waits in the backlog. The folder cases point
 * XDG_RUNTIME_DIR at a temporary folder before their first channel call, because the folder is
 * found through it.
 */
#include "kesp/ipc/channel.h"

#include "kesp/ipc/named_lock.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/memory.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesp::IPC
{
namespace
{

// Two connected ends without a server, for the framing cases.
struct ChannelPair
{
    std::unique_ptr<Channel> left;
    std::unique_ptr<Channel> right;

    ChannelPair()
    {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        left = std::make_unique<Channel>(ends[0]);
        right = std::make_unique<Channel>(ends[1]);
    }

    // Sends the bytes as they are, with no header put in front, so that a test can cut a frame
    // short or announce a length it does not send.
    void rawWrite(std::string_view bytes) const
    {
        left->send(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
};

// The length goes out in the machine's own byte order, as memcpy finds it: on a little-endian
// machine header(5) is the bytes 5, 0, 0, 0.
std::string header(uint32_t length)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
}

// Turns the outcome of one read into text, so that one table of cases can check both readers. The
// FrameReader lives for this one call and takes whatever it has buffered with it, so a channel
// should not be read further after a buffered call.
std::string readError(Channel& channel, uint32_t limit = kMaxMessageLength, bool buffered = false)
{
    std::string message;
    try
    {
        if (buffered)
            FrameReader(channel, limit).next(message);
        else
            readFrame(channel, message, limit);
    }
    catch (const Error& error)
    {
        return error.what();
    }
    return "no error";
}

TEST(FileSafeName, ReplacesEveryByteOutsideLettersDigitsDotAndHyphen)
{
    struct Case
    {
        std::string_view name;
        std::string_view safe;
    } cases[] = {
        {"local.ostrel.hub.gate", "local.ostrel.hub.gate"},
        {"a b/c", "a_b_c"},
        {"Zz-09.", "Zz-09."},
        {"caf\xc3\xa9", "caf__"},
    };
    // The rule works on bytes, not characters: the accented letter in the last case is two bytes
    // in UTF-8 and so becomes two underscores, which keeps the length at 5.
    for (const Case& c : cases)
        EXPECT_EQ(fileSafeName(c.name), c.safe) << c.name;
}

TEST(Frames, RoundTripKeepsEveryByteForEmptySmallAndLargeMessages)
{
    ChannelPair pair;
    for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(1048576), size_t(3 * 1048576 + 7)})
    {
        std::string sent(size, '\0');
        // The value depends on the position and on the size, so lost, repeated or swapped bytes
        // show up. For size 1000 the first byte is 1000 mod 256 = 232 and the second 1131 mod 256
        // = 107.
        for (size_t i = 0; i < size; ++i)
            sent[i] = static_cast<char>(i * 131 + size);
        // The larger messages do not fit into the socket's buffer, so the send blocks until the
        // other end reads; on one thread the two would wait for each other. A time-out of 0 sets
        // no limit.
        std::thread writer([&] { pair.left->sendFrame(sent, kesp::Time::MS(0)); });
        // Starts out non-empty so that the zero-length frame has to clear it: a reader that left
        // the string alone for an empty body would be noticed.
        std::string got = "stale";
        ASSERT_TRUE(readFrame(*pair.right, got));
        writer.join();
        EXPECT_EQ(got.size(), size);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of
        // them, on a mismatch.
        EXPECT_TRUE(got == sent) << "size " << size;
    }
}

TEST(Frames, FrameArrivingInManySmallWritesIsReassembled)
{
    ChannelPair pair;
    std::string body = "{\"command\":\"surface\",\"id\":1,\"payload\":null}";
    // An empty frame follows the body directly. Its four header bytes must come back as a message
    // of length 0, which is something other than the end of the channel.
    std::string wire = header(static_cast<uint32_t>(body.size())) + body + header(0);
    std::thread writer(
        [&]
        {
            for (char byte : wire)
            {
                // With one byte per send, a receive may return less than was asked for at any
                // point, so the header has to be put together from pieces just as the body has.
                pair.rawWrite(std::string_view(&byte, 1));
                std::this_thread::yield();
            }
            pair.left->shutdown();
        });
    std::string message;
    ASSERT_TRUE(readFrame(*pair.right, message));
    EXPECT_EQ(message, body);
    ASSERT_TRUE(readFrame(*pair.right, message));
    EXPECT_EQ(message, "");
    EXPECT_FALSE(readFrame(*pair.right, message)) << "a close between frames is a clean end";
    writer.join();
}

TEST(Frames, BrokenOrOversizedFramesAreRefused)
{
    struct Case
    {
        const char* what;
        std::string wire;
        // The limit handed to the reader. The last case announces 4097 against 4096, far below
        // what a frame may carry in general, so it is this argument alone that refuses it.
        uint32_t limit;
        const char* error;
    } cases[] = {
        {"two header bytes then close", header(5).substr(0, 2), kMaxMessageLength,
         "peer closed the channel mid-message"},
        {"body shorter than announced", header(5) + "ab", kMaxMessageLength,
         "peer closed the channel mid-message"},
        {"length above the wire limit", header(kMaxMessageLength + 1), kMaxMessageLength,
         "peer sent an implausible message length"},
        {"length above the server's own limit", header(4097) + "x", 4096,
         "peer sent an implausible message length"},
    };
    for (bool buffered : {false, true})
        for (const Case& c : cases)
        {
            ChannelPair pair;
            pair.rawWrite(c.wire);
            // Bytes already written stay readable after the shutdown, so the reader gets the whole
            // of wire and then the end. That and the few bytes involved let the case run without a
            // second thread.
            pair.left->shutdown();
            EXPECT_EQ(readError(*pair.right, c.limit, buffered), c.error)
                << c.what << (buffered ? " (buffered)" : "");
        }
}

TEST(Frames, BufferedReaderSplitsFramesThatArriveTogether)
{
    ChannelPair pair;
    // Chosen against the 16-byte buffer below: the first two frames take 4 and 9 bytes, so a full
    // first receive holds both and 3 of the 4 header bytes of the third. The 70000-byte body then
    // has to come mostly from the channel itself, and "end" must still be found right behind it.
    std::vector<std::string> sent = {"", "five!", std::string(70000, 'l'), "end"};
    std::string wire;
    for (const std::string& message : sent)
        wire += header(static_cast<uint32_t>(message.size())) + message;
    // The writer has its own thread because the wire is over 70000 bytes long and may not fit into
    // the socket at once.
    std::thread writer(
        [&]
        {
            pair.rawWrite(wire);
            pair.left->shutdown();
        });
    FrameReader reader(*pair.right, kMaxMessageLength, 16);
    std::string message;
    for (const std::string& expected : sent)
    {
        ASSERT_TRUE(reader.next(message));
        EXPECT_EQ(message, expected);
    }
    EXPECT_FALSE(reader.next(message));
    writer.join();
}

// What the reader holds for a partial frame, at its peak and in address space: the buffer grows with what
// arrived, never with what the header announced. Growing by doubling holds the old and the new copy for
// a moment, so the peak may reach twice what arrived.
TEST(Frames, PartialFrameHoldsAboutWhatArrivedNotWhatWasAnnounced)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator and shadow memory change what the process holds";
#endif
    struct Case
    {
        const char* what;
        uint32_t announced;
        size_t sent;
    } cases[] = {
        {"a gigabyte announced, a little sent", kMaxMessageLength, 1048576 + 1},
        {"a gigabyte announced, 3 MiB sent", kMaxMessageLength, 3 * 1048576},
        {"a gigabyte announced, 300 MiB sent", kMaxMessageLength, 300 * 1048576},
        {"most of 40 MiB sent", 40 * 1048576, 33 * 1048576},
    };
    const std::string chunk(1048576, 'm');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ChannelPair pair;
        // Written by the reader thread and looked at only after the join.
        std::string error;
        // The peak is reset before the baseline is taken, so that what earlier tests held does not
        // count toward this case.
        kesp::Testing::resetPeakMemory();
        const size_t before = kesp::Testing::residentBytes();
        const size_t addressSpaceBefore = kesp::Testing::virtualBytes();
        std::thread reader([&] { error = readError(*pair.right); });
        pair.rawWrite(header(c.announced));
        // The last piece may be short: for 1048577 bytes the loop writes one full chunk and then a
        // single byte.
        for (size_t sent = 0; sent < c.sent; sent += chunk.size())
            pair.rawWrite(std::string_view(chunk).substr(0, std::min(chunk.size(), c.sent - sent)));
        // Once the reader has taken every byte it waits in its next receive, holding what it grew.
        int unread = 1;
        // FIONREAD gives the bytes still waiting in the socket. It starts at 1 so that the loop
        // asks at least once, and a failing ioctl ends the loop too.
        while (unread > 0 && ::ioctl(pair.right->socket(), FIONREAD, &unread) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // An empty socket says only that the bytes were taken; the pause gives the reader time to
        // finish with them and wait again before its memory is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t peak = kesp::Testing::peakResidentBytes() - before;
        // Memory that is reserved but not yet written does not count as resident, so a buffer of
        // the announced size could go unnoticed there. Address space shows it: with 300 MiB sent
        // the limit is 632 + 80 = 712 MiB, well under the 1024 MiB announced.
        const size_t addressSpace = kesp::Testing::virtualBytes() - addressSpaceBefore;
        pair.left->shutdown();
        reader.join();
        EXPECT_EQ(error, "peer closed the channel mid-message");
        // The lower bound guards the upper ones: a measurement that missed the reader's buffer
        // would otherwise pass them with ease.
        EXPECT_GE(peak, c.sent) << "measures what the reader holds";
        // The sender's chunk, the reader's thread and the allocator's freed smaller steps come on top.
        const size_t bound = 2 * c.sent + 32 * 1048576;
        // For the smallest case the bound is about 2 + 32 = 34 MiB, for 300 MiB sent it is 632
        // MiB.
        EXPECT_LE(peak, bound) << peak / 1048576 << " MiB at the peak";
        // A new thread's stack and its allocator arena (64 MiB of address space) come on top of that.
        EXPECT_LE(addressSpace, bound + 80 * 1048576) << addressSpace / 1048576 << " MiB of address space";
    }
}

TEST(Frames, WholeFrameIsHeldInExactlyItsLength)
{
    ChannelPair pair;
    // One byte more than 3 MiB, so that growing in powers of two would end at 4 MiB. The capacity
    // check allows just 64 bytes of rounding above the length.
    size_t length = 3 * 1048576 + 1;
    std::thread writer([&] { pair.left->sendFrame(std::string(length, 'w'), kesp::Time::MS(0)); });
    std::string message;
    ASSERT_TRUE(readFrame(*pair.right, message));
    writer.join();
    EXPECT_EQ(message.size(), length);
    EXPECT_LT(message.capacity(), length + 64) << "not rounded up to the next doubling";
}

TEST(Frames, WriterRefusesOversizedMessageBeforeSendingAnything)
{
    ChannelPair pair;
    char byte = 'x';
    // The view claims 1 GiB and one byte but has a single byte behind it, which spares the test
    // the memory. It also means that the length must be refused before the contents are touched,
    // as reading on would leave the variable.
    std::string_view huge(&byte, size_t(kMaxMessageLength) + 1);
    try
    {
        pair.left->sendFrame(huge, kesp::Time::MS(0));
        FAIL() << "an oversized message was framed";
    }
    catch (const Error& error)
    {
        EXPECT_STREQ(error.what(), "message is too large to frame");
    }
    pair.left->shutdown();
    std::string message;
    // False means an end with no bytes before it. Had even a part of the header gone out,
    // readFrame would throw instead of returning.
    EXPECT_FALSE(readFrame(*pair.right, message)) << "nothing at all reached the peer";
}

TEST(Frames, PeerThatStopsReadingBreaksTheChannelAtTheTimeOut)
{
    ChannelPair pair;
    // Far more than a socket buffers by default, so with nobody reading the send cannot complete
    // and has to run into its time-out.
    std::string big(16 * 1048576, 'b');
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(pair.left->sendFrame(big, kesp::Time::MS(200)), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The socket was shut down, so the reader sees the partial frame end instead of a later frame.
    EXPECT_THROW(pair.left->sendFrame("next", kesp::Time::MS(200)), Error);
    std::string message;
    // The 16 MiB frame was cut off, so reading it throws. If the reader took this for a clean end,
    // the loop would finish without an exception and the expectation would fail.
    EXPECT_THROW(while (readFrame(*pair.right, message)){}, Error);
}

// The stall rule counts what the peer took: one that drips a byte now and then is as stalled as one that
// takes nothing, and one that reads slowly but steadily gets everything.
TEST(Frames, PeerThatDripsIsStalledAndOneThatReadsSteadilyIsServed)
{
    struct Case
    {
        const char* what;
        // How much one receive asks for; 0 stands for a peer that never calls receive.
        size_t readSize;
        std::chrono::milliseconds pause;
        bool served;
    } cases[] = {
        {"takes nothing", 0, std::chrono::milliseconds(0), false},
        {"a byte every 50 ms", 1, std::chrono::milliseconds(50), false},
        {"4 KiB every 200 ms", 4096, std::chrono::milliseconds(200), false},
        {"256 KiB every 200 ms", 262144, std::chrono::milliseconds(200), true},
    };
    const std::vector<std::string> messages{std::string(3 * 1048576, 'd'), std::string(2 * 1048576, 'e')};
    // Both messages and their two headers of 4 bytes each: 3145728 + 2097152 + 8 = 5242888.
    const size_t total = 5 * 1048576 + 8;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ChannelPair pair;
        std::atomic<bool> stop{false};
        std::atomic<bool> reading{true};
        // Needs no atomic, unlike the two flags: the main thread reads it only after joining the
        // reader.
        size_t taken = 0;
        std::thread reader(
            [&]
            {
                std::vector<char> buffer(std::max<size_t>(c.readSize, 1));
                // The peer keeps its pace for far longer than the stall time-out.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                try
                {
                    // The count is what ends the served case. The writing end stays open
                    // afterwards, so one more receive after the last byte would block and the join
                    // would not return.
                    while (!stop && taken < total && std::chrono::steady_clock::now() < until)
                    {
                        if (c.readSize == 0)
                        {
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            continue;
                        }
                        int32_t got = pair.right->receive(buffer.data(), int32_t(c.readSize));
                        if (got <= 0)
                            break;
                        taken += size_t(got);
                        std::this_thread::sleep_for(c.pause);
                    }
                }
                catch (const Error&)
                {
                }
                reading = false;
            });
        bool stalled = false;
        try
        {
            // At this time-out the peer must take 32768 * 1000 / 1000 = 32768 bytes a second. One
            // byte every 50 ms makes 20 and 4 KiB every 200 ms makes 20480, both too few; reads of
            // up to 256 KiB at five a second are far above it.
            pair.left->sendFrames(messages, 0, std::chrono::steady_clock::now(), kesp::Time::MS(1000));
        }
        catch (const PeerStalled&)
        {
            stalled = true;
            EXPECT_TRUE(reading) << "cut off while the peer still kept its pace, not when it ended";
        }
        // The reader may be between two reads or blocked inside one: the flag ends its loop, the
        // shutdown ends a waiting receive. Both must happen before the join.
        if (stalled)
        {
            stop = true;
            pair.right->shutdown();
        }
        reader.join();
        EXPECT_EQ(stalled, !c.served);
        if (c.served)
        {
            EXPECT_EQ(taken, total);
        }
    }
}

TEST(ChannelServer, ClientAndServerExchangeBytesAndSeeEachOthersCredentials)
{
    std::string name = kesp::Testing::uniqueName("exchange");
    auto server = ChannelServer::listen(name);
    // The connection is complete as soon as it is in the listener's backlog, which is why a single
    // thread can connect first and accept afterwards.
    auto client = Channel::connect(name, kesp::Time::MS(1000));
    auto session = server->accept(kesp::Time::MS(1000));
    ASSERT_TRUE(session);
    client->sendFrame("ping", kesp::Time::MS(0));
    std::string message;
    ASSERT_TRUE(readFrame(*session, message));
    EXPECT_EQ(message, "ping");
    PeerCredentials peer = session->peerCredentials();
    // Both ends belong to this process, so the peer the kernel names is the test itself.
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::getuid());
}

// A connection may be shared by the process that made it and any process that inherited or was passed its
// socket: each frame names the process that sent it, whoever connected, and one that two processes wrote
// names none.
TEST(ChannelServer, EachFrameNamesTheProcessThatSentIt)
{
    std::string name = kesp::Testing::uniqueName("senders");
    auto server = ChannelServer::listen(name);
    auto client = Channel::connect(name, kesp::Time::MS(1000));
    // Writes the bytes from this process or from a forked child; returns the writer's pid.
    auto write = [&](bool fromChild, const std::string& bytes) -> pid_t
    {
        if (!fromChild)
        {
            client->send(bytes.data(), int32_t(bytes.size()));
            return ::getpid();
        }
        const pid_t child = ::fork();
        // The forked child makes one plain system call and leaves through _exit, so that no
        // destructor or exit handler inherited from the test runs a second time. Its exit status
        // reports whether all bytes went out, and MSG_NOSIGNAL makes a closed socket an error
        // instead of a signal.
        if (child == 0)
            ::_exit(::send(client->socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) ? 0
                                                                                                            : 1);
        int status = 0;
        // Waiting here keeps the order: the child's bytes are in the socket before the next part
        // is written or the server reads.
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        return child;
    };
    const auto frame = [](const std::string& body)
    {
        const uint32_t length = uint32_t(body.size());
        return std::string(reinterpret_cast<const char*>(&length), 4) + body;
    };
    struct Case
    {
        const char* what;
        // Who writes each part (a child or not) and what.
        std::vector<std::pair<bool, std::string>> parts;
        // True when one frame has parts from two processes; the reader must then report no sender,
        // that is pid -1.
        bool mixed;
    };
    const Case cases[] = {
        {"the connecting process, before the server accepted", {{false, frame("first")}}, false},
        {"a child that inherited the socket", {{true, frame("second")}}, false},
        {"the header here, the body from a child", {{false, frame("third").substr(0, 4)}, {true, "third"}}, true},
        {"two frames from a child at once", {{true, frame("fourth") + frame("fifth")}}, false},
        {"the connecting process again", {{false, frame("sixth")}}, false},
    };
    // One connection and one reader serve all the cases, in the order of the table. A new
    // FrameReader per case could lose bytes that the previous one had already buffered.
    std::unique_ptr<Channel> session;
    std::optional<FrameReader> reader;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        pid_t writer = -1;
        for (const auto& [fromChild, bytes] : c.parts)
            writer = write(fromChild, bytes);
        // Accepting waits until the first case has been written, so that bytes sent before the
        // server took the connection are checked for their sender as well.
        if (!session)
        {
            session = server->accept(kesp::Time::MS(1000));
            ASSERT_TRUE(session);
            reader.emplace(*session);
        }
        // Tells the case with two frames by its length: 10 + 9 = 19 bytes, while the longest
        // single frame has 10. A single frame added to the table must stay within 16 bytes, header
        // included, or the loop waits for a second one.
        const int frames = c.parts.back().second.size() > 16 ? 2 : 1;
        for (int i = 0; i < frames; ++i)
        {
            std::string message;
            ASSERT_TRUE(reader->next(message));
            EXPECT_EQ(reader->sender().pid, c.mixed ? -1 : writer) << message;
            if (!c.mixed)
            {
                EXPECT_EQ(reader->sender().uid, ::getuid());
                // Both values are the inode of the server's end, one noted with the stamp and one
                // read afresh, so a sender can be matched to its connection.
                EXPECT_EQ(reader->sender().connection, session->peerCredentials().connection);
            }
        }
    }
    EXPECT_EQ(session->peerCredentials().pid, ::getpid()) << "the connection still names who connected";
}

TEST(ChannelServer, SecondServerOnTheNameFailsAndLeavesTheFirstServing)
{
    std::string name = kesp::Testing::uniqueName("second");
    auto first = ChannelServer::listen(name);
    try
    {
        // This second server is in the same process as the first, so the name's lock has to keep
        // out holders within one process too.
        ChannelServer::listen(name);
        FAIL() << "two live servers on one name";
    }
    catch (const Error& error)
    {
        EXPECT_EQ(std::string(error.what()), "channel '" + name + "' already has a live server");
    }
    // A single attempt is enough to show that the refused server neither removed nor replaced the
    // socket file of the first.
    auto client = Channel::connect(name, kesp::Time::MS(0));
    EXPECT_TRUE(first->accept(kesp::Time::MS(1000)));
    first.reset();
    EXPECT_TRUE(ChannelServer::listen(name)) << "the name is free again once the first server is gone";
}

TEST(ChannelServer, ConnectWithoutServerFailsAfterOneAttemptOrAtTheDeadline)
{
    std::string name = kesp::Testing::uniqueName("nobody");
    std::string expected = "no server is listening on channel '" + name + "'";
    // With 0 there is one attempt and no waiting; 120 ms leaves room for several retries, which
    // are at most 25 ms apart.
    for (int timeout : {0, 120})
    {
        auto started = std::chrono::steady_clock::now();
        try
        {
            Channel::connect(name, kesp::Time::MS(timeout));
            FAIL() << "connected to nobody";
        }
        catch (const NoServer& error)
        {
            EXPECT_EQ(error.what(), expected);
        }
        auto took = std::chrono::steady_clock::now() - started;
        // The deadline counts whole milliseconds, so it may fall up to one early.
        EXPECT_GE(took, std::chrono::milliseconds(timeout - 1));
        // For a time-out of 0 the lower bound is -1 ms and always holds, so this upper bound does
        // the work there. The extra second allows for a busy machine.
        EXPECT_LT(took, std::chrono::milliseconds(timeout + 1000));
    }
}

// A socket file with nobody listening, as a server that ended without removing it leaves.
void leaveSocketFile(const std::string& path)
{
    int orphan = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to come from channelSocketPath, which refuses more than 103 bytes: that and the
    // closing zero fit into the 108 bytes Linux has for sun_path.
    std::strcpy(address.sun_path, path.c_str());
    // The bind creates the file and closing the socket does not remove it. As listen was never
    // called, a connect to the path is refused.
    ASSERT_EQ(::bind(orphan, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(orphan);
}

TEST(ChannelServer, StaleSocketFileCountsAsNoServerAndIsReplacedByTheNextServer)
{
    std::string name = kesp::Testing::uniqueName("stale");
    // The folder is created here, since the bind in leaveSocketFile needs it and no server has
    // made it yet.
    std::string path = channelSocketPath(fileSafeName(name), true);
    leaveSocketFile(path);
    ASSERT_EQ(::access(path.c_str(), F_OK), 0);
    EXPECT_THROW(Channel::connect(name, kesp::Time::MS(60)), NoServer);
    auto server = ChannelServer::listen(name);
    // Succeeds at the first attempt because the old file has been replaced by the time listen
    // returns.
    EXPECT_TRUE(Channel::connect(name, kesp::Time::MS(0)));
    server.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a closed server removes its socket file";
}

// Whether anything listens is told apart from a server too busy to take the connection: only nothing
// listening may be taken as no server at the first attempt.
TEST(ChannelServer, OnlyNothingListeningCountsAsNoServer)
{
    enum class Endpoint
    {
        none,
        staleFile,
        fullBacklog
    };
    struct Case
    {
        const char* what;
        Endpoint endpoint;
        bool noServer;
    };
    const Case cases[] = {{"no socket file", Endpoint::none, true},
                          {"a socket file nobody listens on", Endpoint::staleFile, true},
                          {"a server whose backlog is full", Endpoint::fullBacklog, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string name = kesp::Testing::uniqueName("listening");
        const std::string path = channelSocketPath(fileSafeName(name), true);
        std::unique_ptr<ChannelServer> server;
        std::vector<int> held;
        if (c.endpoint == Endpoint::staleFile)
            leaveSocketFile(path);
        if (c.endpoint == Endpoint::fullBacklog)
        {
            server = ChannelServer::listen(name);
            // Fills the backlog of a server that never accepts. The sockets are non-blocking, so
            // the first connect that finds no room fails at once instead of waiting; that failure
            // ends the loop.
            for (;;)
            {
                int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strcpy(address.sun_path, path.c_str());
                if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                {
                    ::close(socket);
                    break;
                }
                held.push_back(socket);
                ASSERT_LT(held.size(), 1000u) << "the backlog never filled";
            }
        }
        bool noServer = false;
        try
        {
            // No endpoint in the table can take a connection, so an exception is expected each
            // time; what counts is which of the two types it is.
            Channel::connect(name, kesp::Time::MS(0));
            ADD_FAILURE() << "connected";
        }
        catch (const NoServer&)
        {
            noServer = true;
        }
        catch (const Error&)
        {
        }
        EXPECT_EQ(noServer, c.noServer);
        for (int socket : held)
            ::close(socket);
        // No server ever took over this file, so the test removes it itself.
        if (c.endpoint == Endpoint::staleFile)
            ::unlink(path.c_str());
    }
}

TEST(ChannelServer, SocketPathMayBe103BytesButNotMore)
{
    std::string folder = "/tmp/kesp.channels-" + std::to_string(::getuid()) + "/";
    // With user id 1000 the folder and its slash are 24 bytes, which leaves 103 - 24 - 5 = 74 for
    // the name. The sum holds for the folder under /tmp, so XDG_RUNTIME_DIR must not name a folder
    // while this test runs.
    size_t room = 103 - folder.size() - std::string(".sock").size();
    std::string fits(room, 'n');
    EXPECT_EQ(channelSocketPath(fits, false).size(), 103u);
    try
    {
        channelSocketPath(fits + "n", false);
        FAIL() << "a 104-byte socket path was accepted";
    }
    catch (const Error& error)
    {
        EXPECT_EQ(std::string(error.what()),
                  "channel name '" + fits +
                      "n' makes a socket path longer than the platform allows - use a "
                      "shorter name");
    }
}

// Sets an environment variable for the life of the object; unset when the value is empty.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const std::string& value) : name(name)
    {
        // The old value is copied, because the pointer from getenv may no longer be good once the
        // variable is changed.
        if (const char* old = std::getenv(name))
            previous = old;
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        // The optional tells a variable that was unset from one that was set but empty, so that
        // each comes back as it was.
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    // Just the pointer is kept and used again in the destructor, so the name must outlive the
    // object, as a string literal does.
    const char* name;
    std::optional<std::string> previous;
};

// The session's runtime folder holds the endpoints and the claims, so neither a home that cannot be
// written nor another user's folder under /tmp decides who serves.
TEST(ChannelFolder, EndpointsAndClaimsLiveInTheRuntimeFolder)
{
    kesp::Testing::TemporaryFolder runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
    // Nothing can be made where the data folder would be.
    ScopedEnvironment data("XDG_DATA_HOME", "/proc/version/data");
    const std::string name = kesp::Testing::uniqueName("runtime");
    // Declared after the folder and the variables and so destroyed before them: the server can
    // still remove its files where it made them.
    auto server = ChannelServer::listen(name);
    const auto folder = runtime.path() / "kesp";
    EXPECT_EQ(channelFolder(false), folder.string());
    EXPECT_TRUE(std::filesystem::exists(folder / (fileSafeName(name) + ".sock")));
    EXPECT_TRUE(std::filesystem::exists(folder / lockFileName(name + ".channel")));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(Channel::connect(name, kesp::Time::MS(0)));
    try
    {
        ChannelServer::listen(name);
        FAIL() << "a second server took the name";
    }
    catch (const Error& error)
    {
        EXPECT_EQ(std::string(error.what()), "channel '" + name + "' already has a live server");
    }
}

TEST(ChannelFolder, FoldersOthersMayEnterAreRefused)
{
    kesp::Testing::TemporaryFolder runtime;
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
    const std::string name = kesp::Testing::uniqueName("open");

    // A runtime folder others may enter is the system's mistake: it is refused, never changed.
    ::chmod(runtime.path().c_str(), 0755);
    for (bool create : {true, false})
    {
        try
        {
            channelFolder(create);
            FAIL() << "a runtime folder open to others was used";
        }
        catch (const Error& error)
        {
            EXPECT_EQ(std::string(error.what()),
                      "'" + runtime.path().string() + "' (XDG_RUNTIME_DIR) is not a private directory of this user");
        }
    }

    // Our own folder inside it, widened: a client does not trust it, a server narrows it first.
    ::chmod(runtime.path().c_str(), 0700);
    const auto folder = runtime.path() / "kesp";
    // The umask may narrow the mode of a new folder, so the wide mode is set afterwards with
    // chmod.
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    try
    {
        Channel::connect(name, kesp::Time::MS(0));
        FAIL() << "connected through a folder open to others";
    }
    catch (const Error& error)
    {
        EXPECT_EQ(std::string(error.what()), "'" + folder.string() + "' is open to other users");
    }
    // Listening narrows the folder from 0777 to 0700, after which the same connect that was
    // refused above goes through.
    auto server = ChannelServer::listen(name);
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(Channel::connect(name, kesp::Time::MS(0)));
}

TEST(ChannelServer, EmptyNamesAreRefused)
{
    EXPECT_THROW(ChannelServer::listen(""), Error);
    EXPECT_THROW(Channel::connect("", kesp::Time::MS(0)), Error);
}

TEST(ChannelServer, WakeMakesEveryLaterAcceptReturnAtOnce)
{
    auto server = ChannelServer::listen(kesp::Testing::uniqueName("wake"));
    EXPECT_FALSE(server->accept(kesp::Time::MS(30))) << "time-out without a client";
    std::thread waker(
        [&]
        {
            // Gives the accept below time to start waiting, so that wake has to interrupt it.
            // Should wake come first after all, accept still returns null and the result is the
            // same.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            server->wake();
        });
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(server->accept(kesp::Time::MS(0)));
    waker.join();
    // The wake is not used up by the accept it ended. With a time-out of 0 this call would
    // otherwise wait without limit, as no client ever comes.
    EXPECT_FALSE(server->accept(kesp::Time::MS(0)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

} // namespace
} // namespace kesp::IPC
