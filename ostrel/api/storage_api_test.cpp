/*
 * Exercises the storage commands against real files in a temporary folder and compares three views
 * of one store: StorageApi objects in this process, a helper tool run as a second process, and
 * python's json module as an independent reader. The fixture supplies the file path, fresh
 * StorageApi objects and a private data folder for the locks, so tests share no state through
 * disk. Some tests go through a bound hub instead, to see the error and result that a page's call
 * gets back. The later tests forge file sizes, write times, held locks and permissions to reach
 * the refusals, then check that the file on disk is as it was.
 */
#include "ostrel/api/storage_api.h"
#include "ostrel/api/hub_api_testing.h"
#include "ostrel/analytics/log_testing.h"

#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/core/environment_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrel
{
namespace
{

namespace fs = std::filesystem;
using kesp::Testing::ChildProcess;

std::string readBytes(const fs::path& file)
{
    return kesp::Files::readFile(kesp::FilePath(file.string()));
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line runs. It does not create folders and reports no failure, so callers make the
// parent folder first.
void writeBytes(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// python's json module as the storage file's second reader, started once per test: each file it is given
// comes back as [[key, value], ...] in key order, or its check's count of keys.
class PythonReader
{
public:
    PythonReader() = default;
    ~PythonReader()
    {
        // Closing the input ends python's loop over stdin, which lets it exit. Waiting first would
        // hang, since python would still be waiting for a request.
        python.closeInput();
        python.wait();
    }
    PythonReader(const PythonReader&) = delete;
    PythonReader& operator=(const PythonReader&) = delete;

    // The storage file's entries as python's json reads them.
    std::string entries(const fs::path& file) { return ask("entries " + file.string()); }
    // Asserts python's `check` over the store `d`, then answers its number of keys (-1 when the check fails).
    int count(const fs::path& file, const std::string& check)
    {
        // The tab separates check and path because a check contains spaces. Python splits at the
        // last tab, so the path must not contain one. An "entries" request has no tab, which
        // leaves its check empty and the whole rest as path.
        const auto line = ask("count " + check + "\t" + file.string());
        // An empty line, as from a python that gave no answer, counts as failure too, so stoi sees
        // just the printed number.
        return line.empty() || line == "failed" ? -1 : std::stoi(line);
    }

private:
    // One request line gets exactly one answer line, so a request must not contain a newline;
    // otherwise later answers would belong to earlier questions.
    std::string ask(const std::string& request)
    {
        python.writeLine(request);
        return python.readLine(60000);
    }

    ChildProcess python{{"python3", "-c",
                         "import json,sys\n"
                         "for line in sys.stdin:\n"
                         "  kind, rest = line.rstrip('\\n').split(' ', 1)\n"
                         "  check, _, path = rest.rpartition('\\t')\n"
                         "  try:\n"
                         "    d = json.load(open(path, encoding='utf-8'))\n"
                         "    assert isinstance(d, dict)\n"
                         "    if kind == 'entries':\n"
                         "      print(json.dumps([[k, v['value']] for k, v in sorted(d.items())]), flush=True)\n"
                         "    else:\n"
                         "      assert eval(check)\n"
                         "      print(len(d), flush=True)\n"
                         "  except Exception as e:\n"
                         "    print('failed', flush=True)\n"}};
};

// Gives each test an empty folder of its own. Every open() makes a StorageApi with its own cache
// and lock object, so two of them in one test share nothing but the file.
class StorageTest : public ::testing::Test
{
protected:
    // The "Ostrel" folder does not exist at first. A change through StorageApi creates it, but a
    // test that writes the file directly has to create it itself.
    fs::path file() const { return folder.path() / "Ostrel" / "storage.json"; }
    std::unique_ptr<StorageApi> open() const { return std::make_unique<StorageApi>(kesp::FilePath(file().string())); }

    // What another hub process does to the same file.
    std::string tool(std::vector<std::string> arguments) const
    {
        // The program's path goes in front of the arguments, as a command line expects. The answer
        // is the tool's first output line; its exit status is not looked at.
        arguments.insert(arguments.begin(), STORAGE_TOOL_PATH);
        ChildProcess process(arguments);
        const auto line = process.readLine();
        process.wait();
        return line;
    }

    // Must stay ahead of the variable below, whose value is built from this folder's path: members
    // are initialized in declaration order and destroyed in reverse.
    kesp::Testing::TemporaryFolder folder;
    // The locks of this test's writers, in-process and children alike, live in its own folder.
    Ostrel::Testing::ScopedVariable data{"XDG_DATA_HOME", (folder.path() / "data").string()};
    PythonReader python;
};

TEST_F(StorageTest, FilesAreWrittenByteForByte)
{
    struct Step
    {
        // True stores the pair; false removes the key, and the step's value is then ignored.
        bool set;
        std::string key;
        std::string value;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        std::string bytes;
        std::string python;
    };
    // Entries live in a std::map, so the file lists keys in byte order whatever the order of the
    // calls: "b", "a", "b" gives "a" first, with the second value of "b". An empty store is still
    // written, as "{}" and a newline.
    const Case cases[] = {
        {"removing from a store without a file", {{false, "absent", ""}}, "{}\n", "[]"},
        {"two keys in byte order",
         {{true, "b", "2"}, {true, "a", "1"}, {true, "b", "two"}},
         "{\n  \"a\": {\n    \"value\": \"1\"\n  },\n  \"b\": {\n    \"value\": \"two\"\n  }\n}\n",
         R"([["a", "1"], ["b", "two"]])"},
        {"escapes",
         {{true, "say \"hi\"", "line\nnext\\ tab\t caf\xc3\xa9"}},
         "{\n  \"say \\\"hi\\\"\": {\n    \"value\": \"line\\nnext\\\\ tab\\t caf\xc3\xa9\"\n  }\n}\n",
         R"([["say \"hi\"", "line\nnext\\ tab\t caf\u00e9"]])"},
        {"the empty key and an empty value",
         {{true, "", "x"}, {true, "k", ""}},
         "{\n  \"\": {\n    \"value\": \"x\"\n  },\n  \"k\": {\n    \"value\": \"\"\n  }\n}\n",
         R"([["", "x"], ["k", ""]])"},
        {"removing the last key", {{true, "gone", "soon"}, {false, "gone", ""}}, "{}\n", "[]"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removing the whole folder makes each case start without a file and also shows that the
        // first write creates the missing folder.
        fs::remove_all(file().parent_path());
        auto storage = open();
        for (const auto& step : c.steps)
            if (step.set)
                storage->set({step.key, step.value});
            else
                storage->remove({step.key});
        // Comparing whole bytes makes the indentation, key order and final newline part of what is
        // tested; the python comparison then checks the meaning separately.
        EXPECT_EQ(readBytes(file()), c.bytes);
        EXPECT_EQ(python.entries(file()), c.python);
    }
}

TEST_F(StorageTest, GetAnswersWhatWasStoredAndNothingElse)
{
    auto storage = open();
    struct Case
    {
        std::string key;
        bool hasValue;
        std::string value;
    };
    EXPECT_FALSE(storage->get({"never"}).hasValue);
    EXPECT_FALSE(fs::exists(file())) << "reading creates nothing";
    storage->set({"", "empty key"});
    storage->set({"blank", ""});
    storage->set({"k", "v1"});
    storage->set({"k", "v2"});
    // "blank" and "never" both have an empty value, so hasValue alone tells a stored empty string
    // from an absent key. "K" shows that keys are compared with case.
    const Case cases[] = {{"", true, "empty key"}, {"blank", true, ""}, {"k", true, "v2"}, {"never", false, ""}, {"K", false, ""}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        // The new object has no cache and must parse the file, while the long-lived one can answer
        // from the cache its last set left. Both have to agree.
        const auto other = open();
        for (auto* reader : {storage.get(), other.get()})
        {
            const auto answer = reader->get({c.key});
            EXPECT_EQ(answer.hasValue, c.hasValue);
            EXPECT_EQ(answer.value, c.value);
        }
    }
}

TEST_F(StorageTest, ContentOfAnyShapeReadsLenientlyAndAWriteReplacesWhatDoesNotParse)
{
    struct Case
    {
        const char* name;
        std::string content;
        NullableStringResponse a;
        std::string afterSet; // python's reading after set("new", "1")
    };
    // Text that does not parse, or is not an object, gives no entries. An entry of the wrong type
    // keeps its key with an empty value, so {"a": "plain"} answers hasValue true and "". The set
    // then writes back what was understood: "plain", the number 5, the comments and the "extra"
    // field are gone from the file afterwards.
    const Case cases[] = {
        {"an array", "[1, 2]", {false, ""}, R"([["new", "1"]])"},
        {"null", "null", {false, ""}, R"([["new", "1"]])"},
        {"garbage", "{\"a\": {\"value\": \"x\"", {false, ""}, R"([["new", "1"]])"},
        {"an empty file", "", {false, ""}, R"([["new", "1"]])"},
        {"a plain string entry", R"({"a": "plain"})", {true, ""}, R"([["a", ""], ["new", "1"]])"},
        {"a number value", R"({"a": {"value": 5}})", {true, ""}, R"([["a", ""], ["new", "1"]])"},
        {"comments around a valid store", "/* kept */ {\"a\": {\"value\": \"x\", \"extra\": 1}} // end\n", {true, "x"},
         R"([["a", "x"], ["new", "1"]])"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::create_directories(file().parent_path());
        writeBytes(file(), c.content);
        // A new object for each case, so no cache or stamp from the previous content can answer.
        auto storage = open();
        const auto answer = storage->get({"a"});
        EXPECT_EQ(answer.hasValue, c.a.hasValue);
        EXPECT_EQ(answer.value, c.a.value);
        storage->set({"new", "1"});
        EXPECT_EQ(python.entries(file()), c.afterSet);
    }
}

TEST_F(StorageTest, TextThatIsNotUtf8IsRefusedAndLeavesTheFile)
{
    Testing::BoundHub bound;
    const auto& path = bound.hub.storage.file();
    EXPECT_EQ(bound.call("storage.set", R"({"key": "kept", "value": "1"})").error, std::nullopt);
    const auto before = readBytes(path.toString());
    auto& storage = bound.hub.storage;
    // Turns the outcome into text, with "" for a command that did not throw, so a missing refusal
    // shows up as a plain mismatch with the expected message.
    const auto errorOf = [](const std::function<void()>& command) -> std::string {
        try
        {
            command();
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
        return "";
    };
    struct Case
    {
        const char* name;
        std::function<void()> command;
        const char* error;
    };
    // The byte 0xff occurs nowhere in UTF-8, "\xe2\x82" is a three-byte sequence without its last
    // byte, "\xed\xa0\x80" encodes a surrogate, and "\xc0\x80" is an overlong form of the zero
    // byte. Keys and values are checked before the lock is taken or the file is touched.
    const Case cases[] = {
        {"set with a stray byte in the key", [&] { storage.set({"bad\xff", "1"}); }, "storage key is not valid UTF-8"},
        {"set with a cut sequence in the key", [&] { storage.set({"cut\xe2\x82", "1"}); }, "storage key is not valid UTF-8"},
        {"get", [&] { storage.get({"bad\xff"}); }, "storage key is not valid UTF-8"},
        {"remove", [&] { storage.remove({"\xed\xa0\x80"}); }, "storage key is not valid UTF-8"},
        {"set with a broken value", [&] { storage.set({"good", "\xc0\x80"}); }, "storage value is not valid UTF-8"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.command), c.error);
        EXPECT_EQ(readBytes(path.toString()), before);
    }
    EXPECT_EQ(python.entries(path.toString()), R"([["kept", "1"]])");
}

TEST_F(StorageTest, ValuesAndTheFileAreBoundedAndRemovingShrinksAFullStore)
{
    Testing::BoundHub bound;
    const auto& path = bound.hub.storage.file();
    // Builds the JSON payload by hand, which works because the keys and the repeated 'v' need no
    // escaping. The result is the call's error, or nullopt when the value was stored.
    const auto set = [&](const std::string& key, size_t bytes) {
        return bound.call("storage.set", R"({"key": ")" + key + R"(", "value": ")" + std::string(bytes, 'v') + "\"}").error;
    };
    // One byte over the limit, 1048577, is refused before the file is opened, so no file appears;
    // exactly 1048576 is accepted below.
    EXPECT_EQ(set("big", StorageApi::maximumValueBytes + 1), "storage value is over 1 MiB");
    EXPECT_FALSE(fs::exists(path.toString()));
    EXPECT_EQ(set("big", StorageApi::maximumValueBytes), std::nullopt);
    // A quarter of a mebibyte each beside the whole one: the fourth would take the file past 2 MiB.
    int stored = 0;
    std::optional<std::string> error;
    // The count of 20 stops the loop if no bound is enforced. With a fourth value the values alone
    // come to exactly 2097152 bytes, which the bound would still allow; the keys and punctuation
    // around them take the text over it.
    while (!error && stored < 20)
        if (!(error = set("k" + std::to_string(stored), 256 << 10)))
            ++stored;
    EXPECT_EQ(error, "storage is full: the file would pass 2 MiB");
    EXPECT_EQ(stored, 3);
    EXPECT_LE(fs::file_size(path.toString()), StorageApi::maximumFileBytes);
    // Four keys are "big" and the three accepted ones. The refused fourth left no trace in the
    // file.
    EXPECT_EQ(python.count(path.toString(), "len(d['big']['value']) == 1048576"), 4);

    // Every later change costs a bounded rewrite, not seconds (a generous bound).
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(bound.call("storage.remove", R"({"key": "big"})").error, std::nullopt);
    EXPECT_EQ(set("small", 1), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(bound.call("storage.get", R"({"key": "small"})").result, R"({"hasValue":true,"value":"v"})");
}

TEST_F(StorageTest, AStoreThatGrewPastTheBoundElsewhereCanStillShrink)
{
    // Written before the bound, or by hand: 12 MiB in one value.
    fs::create_directories(file().parent_path());
    // 12 MiB lies between the two limits: over the 2 MiB a growing write may produce, but under
    // the 64 MiB that can be read, so the store loads normally.
    writeBytes(file(), "{\"huge\": {\"value\": \"" + std::string(12 << 20, 'h') + "\"}, \"a\": {\"value\": \"1\"}}");
    auto storage = open();
    EXPECT_EQ(storage->get({"a"}).value, "1");
    // The whole store is written out again for each change, so even this tiny entry is refused
    // while "huge" is in it. The failed set drops the cache, and the remove below starts from the
    // file, which still has both entries.
    EXPECT_THROW(storage->set({"b", "2"}), std::runtime_error);
    storage->remove({"huge"});
    storage->set({"b", "2"});
    EXPECT_EQ(python.entries(file()), R"([["a", "1"], ["b", "2"]])");
}

TEST_F(StorageTest, AStoreTooLargeToReadIsMovedAsideAndThePageTold)
{
    // Two 40 MB values, as an older build accepted: past anything that is read whole.
    const auto overgrown = [&]
    {
        fs::create_directories(file().parent_path());
        // Opening for writing truncates, so a small store left by the previous case is replaced
        // before the file is stretched.
        writeBytes(file(), "{\"a\": {\"value\": \"");
        // Extends the file with zero bytes to 80000000, above the read limit of 67108864. The
        // content is not valid JSON, but it is set aside by size before any parsing.
        fs::resize_file(file(), 80'000'000);
    };
    struct Case
    {
        const char* name;
        std::function<void(StorageApi&)> call;
    };
    const Case cases[] = {
        {"get", [](StorageApi& storage) { storage.get({"a"}); }},
        {"set", [](StorageApi& storage) { storage.set({"b", "2"}); }},
        {"remove", [](StorageApi& storage) { storage.remove({"a"}); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        analytics::Testing::LogFile log;
        overgrown();
        auto storage = open();
        try
        {
            c.call(*storage);
            ADD_FAILURE() << "no error";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "storage was too large to read: it was moved aside and starts empty");
        }
        EXPECT_EQ(log.count("[hub] the storage file held 80000000 bytes"), 1) << log.text();
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(file().parent_path()))
            if (entry.path().filename().string().starts_with("storage.json.overgrown."))
                aside.push_back(entry.path());
        // An assertion that ends the test here, because the lines below index the first element.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::file_size(aside[0]), 80'000'000u);
        // From now on the store works, empty.
        EXPECT_FALSE(storage->get({"a"}).hasValue);
        storage->set({"b", "2"});
        EXPECT_EQ(python.entries(file()), R"([["b", "2"]])");
        // Still one line after a get and a set: once the large file is out of the way, later calls
        // find a small or absent file and log nothing.
        EXPECT_EQ(log.count("[hub] the storage file held"), 1);
        // Clears the renamed file so that the next case again finds exactly one.
        fs::remove(aside[0]);
    }
}

TEST_F(StorageTest, AStoreSetAsideNeverTakesTheNameOfOneSetAsideBefore)
{
    // Overgrown stores with one write time, as a restored copy keeps it: each set aside, none replaced.
    const timespec writeTime[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    // The suffix is the write time in nanoseconds: 1700000000 seconds becomes 1700000000000000000.
    // Occupying this name makes the first rename fail, so round 0 ends at the name with ".1"
    // added, and round 1, finding both taken, at ".2".
    const std::string firstName = file().string() + ".overgrown.1700000000000000000";
    fs::create_directories(file().parent_path());
    writeBytes(firstName, "set aside before");
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        writeBytes(file(), "{\"a\": {\"value\": \"");
        // The size differs by one byte between rounds, so the two stores can be told apart
        // afterwards.
        fs::resize_file(file(), 70'000'000 + round);
        // Has to follow the resize, which sets a new write time of its own.
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), writeTime, 0), 0);
        EXPECT_THROW(open()->get({"a"}), std::runtime_error);
        EXPECT_FALSE(fs::exists(file()));
    }
    std::vector<uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
        if (entry.path().filename().string().starts_with("storage.json.overgrown."))
            sizes.push_back(fs::file_size(entry.path()));
    std::sort(sizes.begin(), sizes.end());
    // 16 is the length of "set aside before", the file that was there first. Sorting comes before
    // this because a directory is listed in no particular order.
    EXPECT_EQ(sizes, (std::vector<uintmax_t>{16, 70'000'000, 70'000'001}));
    std::ifstream first(firstName);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "set aside before");
}

TEST_F(StorageTest, AnotherProcessesWritesAreSeenAtTheNextRead)
{
    auto storage = open();
    storage->set({"mine", "1"});
    // The cache is filled at this point, so the answer after the tool's write has to come from
    // noticing the changed file. Adding or removing an entry changes the size, which alters the
    // stamp even if the clock has not moved.
    EXPECT_FALSE(storage->get({"theirs"}).hasValue);
    EXPECT_EQ(tool({"set", file().string(), "theirs", "2"}), "ok");
    EXPECT_EQ(storage->get({"theirs"}).value, "2");
    EXPECT_EQ(tool({"remove", file().string(), "mine"}), "ok");
    EXPECT_FALSE(storage->get({"mine"}).hasValue);
    // This change must start from the tool's version; writing from an older cache would bring
    // "mine" back.
    storage->set({"again", "3"});
    // The tool prints hasValue as 0 or 1 and then the value.
    EXPECT_EQ(tool({"get", file().string(), "again"}), "value 1 3");
    EXPECT_EQ(python.entries(file()), R"([["again", "3"], ["theirs", "2"]])");
}

TEST_F(StorageTest, EightWritersLoseNoEntry)
{
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int w = 0; w < 8; ++w)
        writers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{STORAGE_TOOL_PATH, "writer", file().string(), "w" + std::to_string(w), "200"}));
    // A separate loop, so that all eight processes are running before the first is waited for and
    // their changes can collide.
    for (auto& writer : writers)
    {
        EXPECT_EQ(writer->readLine(240000), "ok");
        EXPECT_EQ(writer->wait(), 0);
    }
    // 8 writers with 200 keys each make 1600. A lost entry makes the lookup of its key fail in
    // python, which comes back as -1.
    EXPECT_EQ(python.count(file(), "all(d['w%d-%d' % (w, i)]['value'] == 'v%d' % i"
                                          " for w in range(8) for i in range(200))"),
              1600);
}

TEST_F(StorageTest, SameSizeRewritesByTwoProcessesKeepBothLatestValues)
{
    // Each rewrite keeps the file's size, and many land within one tick of the file clock, so only reading
    // the file again under the lock keeps the other process's latest value.
    auto storage = open();
    // "start!" has six characters, as does the final "001499", so the file's size stays the same
    // from the first rewrite to the last.
    storage->set({"a", "start!"});
    storage->set({"b", "start!"});
    ChildProcess a({STORAGE_TOOL_PATH, "rewrite", file().string(), "a", "1500"});
    ChildProcess b({STORAGE_TOOL_PATH, "rewrite", file().string(), "b", "1500"});
    EXPECT_EQ(a.readLine(240000), "ok");
    EXPECT_EQ(b.readLine(240000), "ok");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    // 1499 is the last of 1500 steps counted from 0. A process that wrote back an outdated copy of
    // the other's key could leave an earlier number here.
    EXPECT_EQ(python.entries(file()), R"([["a", "001499"], ["b", "001499"]])");
}

TEST_F(StorageTest, ARewriteOfTheSameSizeWithinOneClockTickIsKept)
{
    auto storage = open();
    storage->set({"a", "1"});
    storage->set({"b", "1"});
    struct stat before{};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    // Another process replaces the file with content of the same size, and the file clock has not moved on.
    const auto other = file().string() + ".other";
    // Differs from the stored file in one digit, the value of "b", so the length is equal. The
    // text must match the writer's formatting exactly for that to hold.
    writeBytes(other, "{\n  \"a\": {\n    \"value\": \"1\"\n  },\n  \"b\": {\n    \"value\": \"2\"\n  }\n}\n");
    fs::rename(other, file());
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    // Without equal size the stamp would differ anyway, and the test would pass without showing
    // that the file is read again under the lock.
    ASSERT_EQ(fs::file_size(file()), std::uintmax_t(before.st_size));

    // If this relied on the matching stamp, it would write the cached "b" of "1" over the other
    // process's "2".
    storage->set({"a", "2"});
    EXPECT_EQ(python.entries(file()), R"([["a", "2"], ["b", "2"]])");
    EXPECT_EQ(storage->get({"b"}).value, "2");
}

TEST_F(StorageTest, AHeldLockRefusesTheChangeAndLeavesTheFile)
{
    Testing::BoundHub bound;
    const auto& path = bound.hub.storage.file();
    EXPECT_EQ(bound.call("storage.set", R"({"key": "kept", "value": "1"})").error, std::nullopt);
    const auto before = readBytes(path.toString());

    // Takes the very lock file the storage uses for this path. "held" is printed once flock has
    // the lock, and cat then keeps the shell, and so the lock, alive until its input closes.
    ChildProcess holder({"flock", "--exclusive", kesp::IPC::NamedLock(path.toString()).path(), "sh", "-c",
                         "echo held; cat > /dev/null"});
    ASSERT_EQ(holder.readLine(), "held");
    for (const auto& [command, payload] : {std::pair{"storage.set", R"({"key": "new", "value": "2"})"},
                                          std::pair{"storage.remove", R"({"key": "kept"})"}})
    {
        SCOPED_TRACE(command);
        const auto reply = bound.call(command, payload);
        EXPECT_EQ(reply.error, "storage is busy");
        EXPECT_EQ(reply.result, "null");
        EXPECT_EQ(readBytes(path.toString()), before);
    }
    // Reading takes no lock, so it is answered while another process holds it.
    EXPECT_EQ(bound.call("storage.get", R"({"key": "kept"})").result, R"({"hasValue":true,"value":"1"})");
    // Ends cat and with it the holder. Waiting for its exit makes sure the lock is free before the
    // next change.
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(bound.call("storage.set", R"({"key": "new", "value": "2"})").error, std::nullopt);
    EXPECT_EQ(python.entries(path.toString()), R"([["kept", "1"], ["new", "2"]])");
}

TEST_F(StorageTest, ALockThatCannotBeMadeRefusesTheChangeUntilItCanBe)
{
    auto storage = open();
    storage->set({"kept", "1"});
    const auto before = readBytes(file());
    // Has made no lock yet, since that happens at an object's first write. The object above
    // already holds one and would not run into the broken folder.
    auto fresh = open();
    {
        // The lock folder would have to be made inside a file.
        writeBytes(folder.path() / "not-a-folder", "");
        // Hides the fixture's variable of the same name until the block ends; then the usable data
        // folder is back in force.
        Ostrel::Testing::ScopedVariable data("XDG_DATA_HOME", (folder.path() / "not-a-folder").string());
        try
        {
            fresh->set({"new", "2"});
            ADD_FAILURE() << "the change was reported stored";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "storage is busy");
        }
        EXPECT_EQ(readBytes(file()), before);
    }
    // The same object succeeds now because a failed attempt leaves its lock empty, and the next
    // write tries to make it again.
    fresh->set({"new", "2"});
    EXPECT_EQ(python.entries(file()), R"([["kept", "1"], ["new", "2"]])");
}

// A user for whom permissions hold: root passes them, so as root the tool runs as nobody.
class UnprivilegedStorageTest : public StorageTest
{
protected:
    void SetUp() override
    {
        // Another user must be able to pass through this folder to reach the store, and to create
        // lock files in the data folder below, hence the wider mode there.
        fs::permissions(folder.path(), fs::perms(0755));
        fs::create_directories(dataFolder);
        fs::permissions(dataFolder, fs::perms(0777));
        fs::create_directories(file().parent_path());
    }

    std::string toolAsUser(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> argv;
        // As root the command is prefixed with setpriv, which drops to user and group 65534 and
        // clears the extra groups. Any other user runs the tool as itself.
        if (::geteuid() == 0)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(),
                    {"env", "XDG_DATA_HOME=" + dataFolder.string(), "HOME=" + dataFolder.string(), copy.path()});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess process(argv);
        const auto line = process.readLine();
        process.wait();
        return line;
    }

    kesp::Testing::CopyForAnyUser copy{STORAGE_TOOL_PATH};
    fs::path dataFolder = folder.path() / "data";
};

TEST_F(UnprivilegedStorageTest, AFileThatCannotBeReadIsNeverReplaced)
{
    // Replacing a file by rename needs write permission on its folder, not on the file. With the
    // folder open to everyone, the storage's own refusal is what keeps the file.
    fs::permissions(file().parent_path(), fs::perms(0777));
    const std::string content = "{\n  \"secret\": {\n    \"value\": \"s\"\n  }\n}\n";
    writeBytes(file(), content);
    fs::permissions(file(), fs::perms(0600));
    struct stat before{};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);

    // A read treats the unreadable file as an empty store, so it reports no value, while the two
    // changes below must report the failure.
    EXPECT_EQ(toolAsUser({"get", file().string(), "secret"}), "value 0 ");
    EXPECT_EQ(toolAsUser({"set", file().string(), "new", "1"}), "error storage could not be read");
    EXPECT_EQ(toolAsUser({"remove", file().string(), "secret"}), "error storage could not be read");

    struct stat after{};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // An atomic replacement would bring a new inode even with identical content, so this catches a
    // rewrite that comparing bytes would miss.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(readBytes(file()), content);
}

TEST_F(UnprivilegedStorageTest, AReadOnlyFolderGivesAnErrorAndKeepsTheFile)
{
    const std::string content = "{\n  \"kept\": {\n    \"value\": \"1\"\n  }\n}\n";
    writeBytes(file(), content);
    fs::permissions(file(), fs::perms(0644));
    // The folder can be listed and entered but takes no new files. Locks live in the separate,
    // writable data folder, so the change gets past locking and reading and fails at the write.
    fs::permissions(file().parent_path(), fs::perms(0555));

    EXPECT_EQ(toolAsUser({"get", file().string(), "kept"}), "value 1 1");
    EXPECT_EQ(toolAsUser({"set", file().string(), "new", "2"}), "error storage write failed");
    EXPECT_EQ(toolAsUser({"remove", file().string(), "kept"}), "error storage write failed");
    EXPECT_EQ(readBytes(file()), content);
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left";
}

} // namespace
} // namespace ostrel
