// The hub as built, except that its loader window is cancelled as soon as the start-up shell opens it:
// the user who gives up on a slow or failed first start. Prints "[test] loader cancelled" when it does.
#include "hub/entry.h"
#include "kesp/core/message_loop.h"
#include "ostrel/shell/loader_link.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

namespace
{

class CancelledLoader : public Ostrel::LoaderWindow
{
  public:
    explicit CancelledLoader(std::function<void()> cancel)
    {
        std::puts("[test] loader cancelled");
        std::fflush(stdout);
        // As a click would: on a later turn, not inside the shell's call.
        kesp::Threads::MessageLoop::post(std::move(cancel));
    }
    void setProgress(const Ostrel::Packager::UpdateProgress&) override {}
    void toFront() override {}
};

} // namespace

int main(int argc, char** argv)
{
    // Runs on the loop's first turns, after the hub installed its own window and long before a pass can
    // have installed anything or failed.
    kesp::Threads::MessageLoop::post([] {
        Ostrel::setLoaderWindowMaker([](Ostrel::LoaderWindowOptions options) -> std::unique_ptr<Ostrel::LoaderWindow> {
            return std::make_unique<CancelledLoader>(std::move(options.onCancel));
        });
    });
    return ostrel::hub::runHubProcess(argc, argv);
}
