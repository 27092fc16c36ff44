// A scripted stand-in for the hub behind window.kesp: it keeps a small hub state (catalogue, install
// phases on timers, sign-in, channel, messages, storage, deep links), answers every command of the page
// API and records each call with its time. The browser tests inject it before the page; the unit tests
// import it. Options come from window.__hubStubOptions (browser) or the installer's argument.
(function ()
{
    "use strict";

    const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

    function product(id, fields)
    {
        return Object.assign({
            id, state: "notInstalled", version: "1.0.0", availableVersion: "1.0.0", sizeBytes: 250000000,
            publishedAt: "2026-03-01T10:00:00Z", missingPlugins: [],
        }, fields);
    }

    const idleOperation = () => ({ productId: "", phase: "idle", error: "", errorKind: "unknown", errorHint: "", retryable: false });

    function signedOut()
    {
        return { status: "SignedOut", userId: "", handle: "", email: "", user: null, availableChannels: null, error: "" };
    }

    function installHubStub(options)
    {
        options = options || {};
        const calls = [];
        const listeners = new Map();
        const startedAt = Date.now();
        const now = () => Date.now() - startedAt;
        const persisted = options.persistStorage && typeof sessionStorage !== "undefined"
            ? JSON.parse(sessionStorage.getItem("hub-stub-storage") || "{}") : {};

        const state = {
            products: options.products || [
                product("velnik", { state: "installed", version: "2.1.0", availableVersion: "2.1.0", publishedAt: "2026-01-10T00:00:00Z" }),
                product("harnet", { availableVersion: "1.4.2", version: "1.4.2", publishedAt: "2026-05-02T00:00:00Z", sizeBytes: 812000000 }),
                product("fendra", { state: "installed", version: "3.0.0", availableVersion: "3.1.0" }),
                product("jorvi", { state: "installed", version: "0.9.1", availableVersion: "0.9.1", missingPlugins: ["Jorvi Bridge"] }),
            ],
            operation: idleOperation(),
            hubUpdate: "idle",
            manualUpdate: { required: false, headline: "", phase: "idle", error: "" },
            auth: options.auth || signedOut(),
            channel: options.channel || { channel: "stable", source: "baked", options: ["stable", "beta"] },
            storage: Object.assign({}, persisted, options.storage || {}),
            slice: options.slice || { messages: [], simulation: { simulated: false, pushedMessages: "" } },
            revision: 0,
            pendingRoute: options.pendingRoute || "none",
            machine: Object.assign({
                id: "4C4C4544-0042", description: "Test Mac", uuid: "4C4C4544-0042", serialNumber: "C02TEST",
                macAddress: "a4:83:e7:00:00:01", osVersion: "14.2.1", computerName: "Test Mac",
                machineModel: "Mac14,2", localHostname: "test-mac",
            }, options.machine || {}),
            serverBaseUrl: options.serverBaseUrl === undefined ? "https://api.example.test" : options.serverBaseUrl,
        };
        // What the tests script: failures, refusals and timings.
        const script = Object.assign({
            latencyMs: 5,
            phaseMs: 400,
            installFailures: {},
            updateCheckMs: 3000,
            takenHandles: ["taken"],
            // How long the handle check takes to answer; the other commands answer after latencyMs.
            handleCheckMs: null,
            handleCheckError: "",
            registrationError: "",
            channelRefusal: "",
            storageRefuses: false,
            installerUpdateError: "",
            authStartError: "",
        }, options.script || {});

        const timers = [];
        const later = (ms, action) => { timers.push(setTimeout(action, ms)); };

        function emit(event, payload)
        {
            for (const handler of (listeners.get(event) || []).slice())
                handler(clone(payload));
        }

        function setAuth(auth)
        {
            state.auth = Object.assign(signedOut(), auth);
            emit("auth.stateChanged", state.auth);
        }

        function authenticated(user)
        {
            const merged = Object.assign({
                id: "user-1", handle: "mira", email: "mira@example.test", acceptedPoliciesVersion: "2026-01",
                marketingEmailsOptIn: false, doNotCollectAnalytics: false,
            }, user || {});
            return {
                status: "Authenticated", userId: merged.id, handle: merged.handle, email: merged.email, user: merged,
                availableChannels: ["stable", "beta"], error: "",
            };
        }

        function findProduct(id)
        {
            return state.products.find((p) => p.id === id);
        }

        const handlers = {
            "analytics.sendEvent": () => null,
            "analytics.setEnabled": () => null,
            "analytics.getEnabled": () => ({ enabled: true }),
            "appHub.getState": () => ({
                products: state.products, operation: state.operation, hubUpdate: state.hubUpdate, manualUpdate: state.manualUpdate,
            }),
            "appHub.installProduct": ({ id }) =>
            {
                const target = findProduct(id);
                if (target === undefined) {
                    state.operation = { productId: id, phase: "failed", error: "This app isn't in the catalog",
                        errorKind: "notFound", errorHint: "Check for updates, then try again.", retryable: false };
                    return null;
                }
                const failure = script.installFailures[id];
                const set = (phase) => { state.operation = Object.assign(idleOperation(), { productId: id, phase }); };
                // The hub shows the pass a moment after it was asked, as a worker picks it up.
                later(script.phaseMs / 2, () => set("downloading"));
                later(script.phaseMs * 1.5, () => set("verifying"));
                later(script.phaseMs * 2.5, () => set("extracting"));
                later(script.phaseMs * 3.5, () =>
                {
                    if (failure) {
                        state.operation = Object.assign(idleOperation(), { productId: id, phase: "failed" }, failure);
                        delete script.installFailures[id];
                        return;
                    }
                    target.state = "installed";
                    target.version = target.availableVersion;
                    target.missingPlugins = [];
                    state.operation = idleOperation();
                });
                return null;
            },
            "appHub.openProduct": () => null,
            "appHub.checkForUpdates": () =>
            {
                state.hubUpdate = "checking";
                later(script.updateCheckMs, () => { state.hubUpdate = "idle"; });
                return null;
            },
            "appHub.refreshCatalog": () => null,
            "appHub.runInstallerUpdate": () =>
            {
                if (!state.manualUpdate.required)
                    return null;
                state.manualUpdate = Object.assign({}, state.manualUpdate, { phase: "downloading", error: "" });
                later(script.phaseMs * 2, () =>
                {
                    state.manualUpdate = script.installerUpdateError
                        ? Object.assign({}, state.manualUpdate, { phase: "failed", error: script.installerUpdateError })
                        : Object.assign({}, state.manualUpdate, { phase: "launching" });
                });
                return null;
            },
            "appHub.getChannel": () => state.channel,
            "appHub.setChannel": ({ channel }) =>
            {
                if (script.channelRefusal)
                    throw new Error(script.channelRefusal);
                state.channel = Object.assign({}, state.channel, { channel });
                return null;
            },
            "auth.start": () =>
            {
                if (script.authStartError)
                    return { ok: false, error: script.authStartError };
                setAuth({ status: "Authenticating" });
                return { ok: true, error: "" };
            },
            "auth.cancel": () => { setAuth(signedOut()); return null; },
            "auth.flushSessionCookies": () => null,
            "auth.getIdToken": () => ({ token: "", expiresAtUnixSeconds: 0 }),
            "auth.getState": () => state.auth,
            "auth.adoptSession": () => null,
            "auth.refreshSession": () => null,
            "auth.signOut": () => { later(script.latencyMs, () => setAuth(signedOut())); return null; },
            "auth.checkHandle": ({ handle }) =>
            {
                if (script.handleCheckError)
                    return { available: false, error: script.handleCheckError };
                return { available: !script.takenHandles.includes(handle), error: "" };
            },
            "auth.registerAccount": ({ handle }) =>
            {
                if (script.registrationError)
                    return { ok: false, error: script.registrationError };
                const email = state.auth.email || "new@example.test";
                later(script.phaseMs, () => setAuth(authenticated({ handle, email, acceptedPoliciesVersion: null })));
                return { ok: true, error: "" };
            },
            "auth.postConsent": ({ updates }) =>
            {
                const user = Object.assign({}, state.auth.user);
                if (updates.policies === true)
                    user.acceptedPoliciesVersion = "2026-01";
                if (typeof updates.marketing === "boolean")
                    user.marketingEmailsOptIn = updates.marketing;
                if (typeof updates.analyticsOptOut === "boolean")
                    user.doNotCollectAnalytics = updates.analyticsOptOut;
                later(script.latencyMs, () => setAuth(Object.assign({}, state.auth, { user })));
                return { ok: true, error: "" };
            },
            "browser.openExternalUrl": () => null,
            "configuration.getServerConfig": () => ({ serverBaseUrl: state.serverBaseUrl }),
            "deepLink.takePending": () =>
            {
                const route = state.pendingRoute;
                state.pendingRoute = "none";
                return { route };
            },
            "launcher.setHeroVideo": () => null,
            "launcher.ripple": () => null,
            "marketing.getMessages": () => state.slice,
            "marketing.dispatch": () => null,
            "marketing.ctaClicked": () => null,
            "marketing.windowOpened": () => null,
            "os.getMachineId": () => state.machine,
            "os.lowPowerModeIsOn": () => ({ value: false }),
            "os.lowPowerModeOpenSettings": () => null,
            "storage.get": ({ key }) =>
                Object.prototype.hasOwnProperty.call(state.storage, key)
                    ? { hasValue: true, value: state.storage[key] } : { hasValue: false, value: "" },
            "storage.set": ({ key, value }) =>
            {
                if (script.storageRefuses)
                    throw new Error("the storage file could not be written");
                state.storage[key] = value;
                if (options.persistStorage)
                    sessionStorage.setItem("hub-stub-storage", JSON.stringify(state.storage));
                return null;
            },
            "storage.remove": ({ key }) => { delete state.storage[key]; return null; },
            "version.getVersionInfo": () => ({ appName: "Ostrel", version: "2.2.0-9d41a7c", build: "9d41a7c20e58" }),
            "window.isVisible": () => ({ value: true }),
            "window.overlayShow": () => null,
            "window.overlayHide": () => null,
            "window.summon": () => null,
            "window.quickPanelHide": () => null,
            "window.spotlightHide": () => null,
            "window.setSpotlightHotkey": () => ({ value: false }),
            "window.miniHide": () => null,
            "window.setMiniHotkey": () => ({ value: false }),
            "window.quit": () => null,
        };
        const eventNames = [
            "analytics.enabledChanged", "auth.result", "auth.stateChanged", "deepLink.received",
            "marketing.revisionChanged", "os.lowPowerModeChanged", "window.visibilityChanged",
        ];

        // For the benchmark: the page's script time for one reply, from parsing the reply's text (as the
        // bridge's delivery does) until the work it set off has run and the next task starts.
        const pollTimes = [];
        let lastReplyText = "";
        let measuring = null;
        function measuredResolve(result, resolve)
        {
            if (measuring === null) {
                measuring = { channel: new MessageChannel(), startedAt: 0 };
                measuring.channel.port1.onmessage = () => pollTimes.push(performance.now() - measuring.startedAt);
            }
            const text = JSON.stringify(result);
            lastReplyText = text;
            measuring.startedAt = performance.now();
            resolve(JSON.parse(text));
            measuring.channel.port2.postMessage(null);
        }

        const kesp = {
            invoke(command, payload)
            {
                calls.push({ name: command, payload: clone(payload === undefined ? null : payload), at: now() });
                return new Promise((resolve, reject) =>
                {
                    const delay = command === "auth.checkHandle" && script.handleCheckMs !== null
                        ? script.handleCheckMs : script.latencyMs;
                    later(delay, () =>
                    {
                        const handler = handlers[command];
                        if (handler === undefined) {
                            reject(new Error("unknown command: " + command));
                            return;
                        }
                        try {
                            const result = handler(clone(payload) || {});
                            if (options.measurePolls && command === "appHub.getState") {
                                measuredResolve(result, resolve);
                                return;
                            }
                            resolve(result === undefined || result === null ? null : clone(result));
                        } catch (error) {
                            reject(new Error(error && error.message ? error.message : String(error)));
                        }
                    });
                });
            },
            on(event, handler)
            {
                if (!listeners.has(event))
                    listeners.set(event, []);
                listeners.get(event).push(handler);
                return () => listeners.set(event, listeners.get(event).filter((h) => h !== handler));
            },
        };

        const control = {
            calls,
            state,
            script,
            commandNames: Object.keys(handlers),
            eventNames,
            emit,
            setAuth,
            authenticated,
            callsOf: (name) => calls.filter((call) => call.name === name),
            pollTimes,
            lastReplyText: () => lastReplyText,
            postLink(route)
            {
                state.pendingRoute = route;
                emit("deepLink.received", { route });
            },
            setMessages(slice)
            {
                state.slice = slice;
                state.revision += 1;
                emit("marketing.revisionChanged", { revision: state.revision });
            },
            setManualUpdate(manualUpdate)
            {
                state.manualUpdate = Object.assign({ required: false, headline: "", phase: "idle", error: "" }, manualUpdate);
            },
            dispose()
            {
                for (const timer of timers)
                    clearTimeout(timer);
            },
        };
        return { kesp, control };
    }

    globalThis.installHubStub = installHubStub;
    if (typeof window !== "undefined" && window.__hubStubOptions !== undefined) {
        const stub = installHubStub(window.__hubStubOptions);
        window.kesp = stub.kesp;
        window.__stub = stub.control;
    }
})();
