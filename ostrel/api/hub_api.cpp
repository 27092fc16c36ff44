#include "ostrel/api/hub_api.h"

#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "ostrel/analytics/app_names.h"

#include <memory>

namespace ostrel
{

namespace
{

// Passes every descriptor on to the reflector it wraps, each event's subscribe operation changed so that a
// payload raised off the message thread reaches the bridge from a task posted there: WebKitGTK may only be
// called on the main thread, and a script evaluated from a worker crashes the hub. The payload is turned
// into JSON inside the raise all the same, so a later raise cannot change what an earlier one sent.
class MessageThreadEvents : public Quor::ApiReflector
{
public:
    MessageThreadEvents(Quor::ApiReflector& target, HubApi& hub) : ApiReflector(&hub, ""), target(target) {}

    void commandImpl(const Quor::Detail::CommandDescriptor& descriptor) override
    {
        Forward forward(target, currentObject());
        target.commandImpl(descriptor);
    }

    void eventImpl(const Quor::Detail::EventDescriptor& descriptor) override
    {
        auto handedOver = descriptor;
        handedOver.subscribe = [subscribe = descriptor.subscribe](
                                   void* object, std::function<void(const Quor::Json::Value&)> callback)
        {
            // Owned by the listener: a task posted after the bridge released it finds it gone.
            auto forward = std::make_shared<std::function<void(const Quor::Json::Value&)>>(std::move(callback));
            return subscribe(object,
                             [forward](const Quor::Json::Value& payload)
                             {
                                 if (kesp::Threads::isMessageThread())
                                 {
                                     (*forward)(payload);
                                     return;
                                 }
                                 kesp::Threads::callAsync(
                                     [weak = std::weak_ptr(forward), payload]
                                     {
                                         if (const auto live = weak.lock())
                                             (*live)(payload);
                                     });
                             });
        };
        Forward forward(target, currentObject());
        target.eventImpl(handedOver);
    }

private:
    // The wrapped reflector's handlers call the object on top of its own scope stack.
    struct Forward
    {
        Forward(Quor::ApiReflector& target, void* object) : target(target) { target.pushScope(object, ""); }
        ~Forward() { target.popScope(); }
        Forward(const Forward&) = delete;
        Forward& operator=(const Forward&) = delete;
        Quor::ApiReflector& target;
    };

    Quor::ApiReflector& target;
};

} // namespace

kesp::FilePath defaultStorageFile()
{
    return jsonFileIn(kesp::Files::getApplicationSupportDirectory().getChild("Ostrel").getChild("Ostrel"),
                                 "storage");
}

HubApi::HubApi(kesp::FilePath storageFile) : storage(std::move(storageFile))
{
}

HubApi::HubApi(kesp::FilePath storageFile, Ostrel::Packager::Paths installLayout)
    : appHub(std::move(installLayout)), storage(std::move(storageFile))
{
}

void reflectApi(Quor::ApiReflector& r, HubApi& hub)
{
    MessageThreadEvents reflector(r, hub);
    auto& app = hub.appHub;
    reflector.api(hub.analytics, "analytics");

    // The app hub declares no API of its own: its rows are the aggregate's.
    reflector.pushScope(&app, "appHub");
    reflector.command<&AppHubApi::getState>();
    reflector.command<&AppHubApi::installProduct>();
    reflector.command<&AppHubApi::openProduct>();
    reflector.command<&AppHubApi::checkForUpdates>();
    reflector.command<&AppHubApi::refreshCatalog>();
    reflector.command<&AppHubApi::runInstallerUpdate>();
    reflector.command<&AppHubApi::getChannel>();
    reflector.command<&AppHubApi::setChannel>();
    reflector.popScope();

    reflector.api(hub.auth, "auth");
    reflector.api(hub.browser, "browser");
    reflector.api(hub.configuration, "configuration");
    reflector.api(hub.deepLink, "deepLink");
    reflector.api(hub.launcher, "launcher");
    reflector.api(hub.marketing, "marketing");
    reflector.api(hub.os, "os");
    reflector.api(hub.storage, "storage");
    reflector.api(hub.version, "version");
    reflector.api(hub.window, "window");
}

} // namespace ostrel
