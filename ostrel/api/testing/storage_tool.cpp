// Another hub process on a storage file, for the storage tests:
//
//   storage_tool set FILE KEY VALUE          prints "ok", or "error <text>" and exits 1
//   storage_tool remove FILE KEY             the same
//   storage_tool get FILE KEY                prints "value <0|1> <text>"
//   storage_tool writer FILE PREFIX COUNT    sets PREFIX-0 ... PREFIX-<COUNT-1>, retrying while busy
//   storage_tool rewrite FILE KEY COUNT      sets KEY to 000000 ... COUNT-1 (same size), buffered writes
#include "ostrel/api/storage_api.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace
{

// Busy is the lock's time-out on a crowded machine, not a lost write; anything else ends the run.
void setRetryingWhileBusy(ostrel::StorageApi& storage, const std::string& key, const std::string& value)
{
    for (;;)
    {
        try
        {
            storage.set({key, value});
            return;
        }
        catch (const std::exception& e)
        {
            if (std::string(e.what()) != "storage is busy")
                throw;
        }
    }
}

int run(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string command = argv[1];
    const std::string file = argv[2];
    const std::string key = argv[3];
    if (command == "set" && argc == 5)
    {
        ostrel::StorageApi(file).set({key, argv[4]});
    }
    else if (command == "remove")
    {
        ostrel::StorageApi(file).remove({key});
    }
    else if (command == "get")
    {
        const auto answer = ostrel::StorageApi(file).get({key});
        std::cout << "value " << answer.hasValue << " " << answer.value << std::endl;
        return 0;
    }
    else if (command == "writer" && argc == 5)
    {
        ostrel::StorageApi storage(file);
        for (int i = 0, count = std::stoi(argv[4]); i < count; ++i)
            setRetryingWhileBusy(storage, key + "-" + std::to_string(i), "v" + std::to_string(i));
    }
    else if (command == "rewrite" && argc == 5)
    {
        ostrel::StorageApi storage(file, cinderstore::Durability::Buffered);
        for (int i = 0, count = std::stoi(argv[4]); i < count; ++i)
        {
            char value[16];
            std::snprintf(value, sizeof value, "%06d", i);
            setRetryingWhileBusy(storage, key, value);
        }
    }
    else
        return 2;
    std::cout << "ok" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        return run(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
}
