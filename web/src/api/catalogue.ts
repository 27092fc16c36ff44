// Every command and event of the hub's page API, in the order the hub registers them, and a typed client
// over them. A command without a request sends {}, as the hub expects.
import { makeBridge, type Bridge, type Invoke, type Transport } from "../../../quor/BridgeRuntime";
import type * as R from "./records";

// Area -> its commands, in registration order. The client below is built from this table, and the events
// of an area are registered right after its commands.
export const commandTable = {
    analytics: ["sendEvent", "setEnabled", "getEnabled"],
    appHub: ["getState", "installProduct", "openProduct", "checkForUpdates", "refreshCatalog",
        "runInstallerUpdate", "getChannel", "setChannel"],
    auth: ["start", "cancel", "flushSessionCookies", "getIdToken", "getState", "adoptSession",
        "refreshSession", "signOut", "checkHandle", "registerAccount", "postConsent"],
    browser: ["openExternalUrl"],
    configuration: ["getServerConfig"],
    deepLink: ["takePending"],
    launcher: ["setHeroVideo", "ripple"],
    marketing: ["getMessages", "dispatch", "ctaClicked", "windowOpened"],
    os: ["getMachineId", "lowPowerModeIsOn", "lowPowerModeOpenSettings"],
    storage: ["get", "set", "remove"],
    version: ["getVersionInfo"],
    window: ["isVisible", "overlayShow", "overlayHide", "summon", "quickPanelHide", "spotlightHide",
        "setSpotlightHotkey", "miniHide", "setMiniHotkey", "quit"],
} as const;

export const eventTable = {
    analytics: ["enabledChanged"],
    auth: ["result", "stateChanged"],
    deepLink: ["received"],
    marketing: ["revisionChanged"],
    os: ["lowPowerModeChanged"],
    window: ["visibilityChanged"],
} as const;

export interface HubEvents
{
    "analytics.enabledChanged": R.EnabledState;
    "auth.result": R.AuthResult;
    "auth.stateChanged": R.AuthStateResponse;
    "deepLink.received": R.DeepLink;
    "marketing.revisionChanged": R.Revision;
    "os.lowPowerModeChanged": R.BoolResponse;
    "window.visibilityChanged": R.ManageWindowVisibilityEvent;
}

type Call<Req, Res> = Req extends void ? () => Promise<Res> : (request: Req) => Promise<Res>;

export interface HubCommands
{
    analytics: {
        sendEvent: Call<R.SendEventRequest, null>;
        setEnabled: Call<R.EnabledState, null>;
        getEnabled: Call<void, R.EnabledState>;
    };
    appHub: {
        getState: Call<void, R.HubState>;
        installProduct: Call<R.HubProductRequest, null>;
        openProduct: Call<R.HubProductRequest, null>;
        checkForUpdates: Call<void, null>;
        refreshCatalog: Call<void, null>;
        runInstallerUpdate: Call<void, null>;
        getChannel: Call<void, R.HubChannel>;
        setChannel: Call<R.HubChannelRequest, null>;
    };
    auth: {
        start: Call<R.StartAuthRequest, R.StartAuthResponse>;
        cancel: Call<void, null>;
        flushSessionCookies: Call<void, null>;
        getIdToken: Call<void, R.AuthToken>;
        getState: Call<void, R.AuthStateResponse>;
        adoptSession: Call<R.AdoptSessionRequest, null>;
        refreshSession: Call<void, null>;
        signOut: Call<void, null>;
        checkHandle: Call<R.CheckHandleRequest, R.CheckHandleResponse>;
        registerAccount: Call<R.RegisterAccountRequest, R.ActionResponse>;
        postConsent: Call<R.ConsentRequest, R.ActionResponse>;
    };
    browser: { openExternalUrl: Call<R.OpenExternalUrlRequest, null> };
    configuration: { getServerConfig: Call<void, R.ServerConfig> };
    deepLink: { takePending: Call<void, R.DeepLink> };
    launcher: {
        setHeroVideo: Call<R.HeroVideoRequest, null>;
        ripple: Call<R.RippleRequest, null>;
    };
    marketing: {
        getMessages: Call<void, R.MessageSlice>;
        dispatch: Call<R.MarketingAction, null>;
        ctaClicked: Call<R.CtaRequest, null>;
        windowOpened: Call<void, null>;
    };
    os: {
        getMachineId: Call<void, R.MachineIdResponse>;
        lowPowerModeIsOn: Call<void, R.BoolResponse>;
        lowPowerModeOpenSettings: Call<void, null>;
    };
    storage: {
        get: Call<R.StorageGetRequest, R.NullableStringResponse>;
        set: Call<R.StorageSetRequest, null>;
        remove: Call<R.StorageRemoveRequest, null>;
    };
    version: { getVersionInfo: Call<void, R.VersionInfo> };
    window: {
        isVisible: Call<void, R.BoolResponse>;
        overlayShow: Call<void, null>;
        overlayHide: Call<void, null>;
        summon: Call<void, null>;
        quickPanelHide: Call<void, null>;
        spotlightHide: Call<void, null>;
        setSpotlightHotkey: Call<R.SpotlightHotkeyRequest, R.BoolResponse>;
        miniHide: Call<void, null>;
        setMiniHotkey: Call<R.SpotlightHotkeyRequest, R.BoolResponse>;
        quit: Call<void, null>;
    };
}

// The table and the typed interface must name the same commands, area by area.
type TableNames = { [A in keyof typeof commandTable]: (typeof commandTable)[A][number] };
type InterfaceNames = { [A in keyof HubCommands]: keyof HubCommands[A] & string };
type Same<X, Y> = [X] extends [Y] ? ([Y] extends [X] ? true : false) : false;
const tableMatchesInterface: Same<TableNames, InterfaceNames> = true;
void tableMatchesInterface;
type EventNames = { [A in keyof typeof eventTable]: `${A}.${(typeof eventTable)[A][number]}` }[keyof typeof eventTable];
const eventsMatchMap: Same<EventNames, keyof HubEvents> = true;
void eventsMatchMap;

// Wire names in registration order: each area's commands, then its events.
export function catalogueOrder(): { kind: "command" | "event"; name: string }[]
{
    const order: { kind: "command" | "event"; name: string }[] = [];
    for (const area of Object.keys(commandTable) as (keyof typeof commandTable)[]) {
        for (const command of commandTable[area])
            order.push({ kind: "command", name: `${area}.${command}` });
        const events: readonly string[] = (eventTable as Record<string, readonly string[]>)[area] ?? [];
        for (const event of events)
            order.push({ kind: "event", name: `${area}.${event}` });
    }
    return order;
}

export function makeHubCommands(invoke: Invoke): HubCommands
{
    const client: Record<string, Record<string, (request?: object) => Promise<unknown>>> = {};
    for (const area of Object.keys(commandTable) as (keyof typeof commandTable)[]) {
        const calls: Record<string, (request?: object) => Promise<unknown>> = {};
        for (const command of commandTable[area])
            calls[command] = (request?: object) => invoke(`${area}.${command}`, request ?? {});
        client[area] = calls;
    }
    return client as unknown as HubCommands;
}

export interface KespGlobal
{
    invoke(command: string, payload: unknown): Promise<unknown>;
    on(event: string, handler: (payload: unknown) => void): () => void;
}

export type HubClient = Bridge<HubCommands, HubEvents>;

export function makeHubClient(kesp: KespGlobal): HubClient
{
    const transport: Transport<HubEvents> = {
        invoke: (command, payload) => kesp.invoke(command, payload),
        on: (event, handler) => kesp.on(event, handler as (payload: unknown) => void),
    };
    return makeBridge<HubCommands, HubEvents>(transport, makeHubCommands);
}
