// The page's state and everything it asks of the hub. Components read the state and call the actions;
// nothing here touches the document except through the state it publishes.
import type { HubClient } from "../api/catalogue";
import type * as R from "../api/records";
import { authStatusOf, consentNotYetShown, osMajorIsUnsupported } from "../model/account";
import { cardActionFor, heroVideoFor, type SortOrder } from "../model/catalogue";
import { contentOf, openedKey, type MessageContent } from "../model/messages";
import { StatePoller, type Clock, realClock } from "../model/poller";
import { sameHubState } from "../model/same_state";

// The build's production API base, for a hub that names none; Vite puts it in at build time.
declare const __OSTREL_API_BASE__: string;
export const defaultServerBaseUrl = __OSTREL_API_BASE__;
export const sortOrderKey = "catalogue.sortOrder";
export const helpUrl = "https://ostrel.app/help";
export const termsUrl = "https://ostrel.app/terms";
const handleCheckDelayMs = 250;

export type HandleCheck =
    | { state: "idle" }
    | { state: "checking" }
    | { state: "available" }
    | { state: "taken" }
    | { state: "failed"; error: string };

export interface ShownMessage { message: R.MarketingMessage; content: MessageContent }

export interface PageState
{
    hub: R.HubState | null;
    auth: R.AuthStateResponse & { status: R.AuthStatus };
    serverBaseUrl: string;
    version: R.VersionInfo | null;
    osNotice: boolean;
    signInError: string;
    waitingForBrowser: boolean;
    handle: string;
    handleCheck: HandleCheck;
    registering: boolean;
    registrationError: string;
    consentBusy: boolean;
    consentError: string;
    // Answers sent and not yet seen in a sign-in state, so the switches show what the user chose.
    consentPending: R.ConsentUpdates;
    channel: R.HubChannel | null;
    channelError: string;
    channelRestarting: boolean;
    messages: ShownMessage[];
    simulated: boolean;
    sortOrder: SortOrder;
    sortOrderNotSaved: boolean;
    checkingForUpdates: boolean;
    view: "catalogue" | "account";
}

const bootingAuth: PageState["auth"] = {
    status: "Booting", userId: "", handle: "", email: "", user: null, availableChannels: null, error: "",
};

export function initialState(): PageState
{
    return {
        hub: null,
        auth: bootingAuth,
        serverBaseUrl: defaultServerBaseUrl,
        version: null,
        osNotice: false,
        signInError: "",
        waitingForBrowser: false,
        handle: "",
        handleCheck: { state: "idle" },
        registering: false,
        registrationError: "",
        consentBusy: false,
        consentError: "",
        consentPending: {},
        channel: null,
        channelError: "",
        channelRestarting: false,
        messages: [],
        simulated: false,
        sortOrder: "name",
        sortOrderNotSaved: false,
        checkingForUpdates: false,
        view: "catalogue",
    };
}

function errorText(error: unknown): string
{
    return error instanceof Error ? error.message : String(error);
}

export class PageController
{
    state: PageState = initialState();
    private readonly listeners = new Set<() => void>();
    private readonly poller: StatePoller;
    private authEventSeen = false;
    private readonly openedMessages = new Set<string>();
    private dismissedMessages = new Set<string>();
    private handleTimer: unknown = null;
    private handleSerial = 0;
    private heroVideo = "";

    constructor(private readonly hub: HubClient, private readonly clock: Clock = realClock)
    {
        // An unchanged catalogue, the usual answer, costs a comparison and no render.
        this.poller = new StatePoller(() => hub.appHub.getState(), (hubState) =>
        {
            if (!sameHubState(this.state.hub, hubState))
                this.update({ hub: hubState });
        }, clock);
    }

    subscribe(listener: () => void): () => void
    {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    private update(change: Partial<PageState>): void
    {
        this.state = { ...this.state, ...change };
        for (const listener of this.listeners)
            listener();
    }

    // Subscribes first, so an event that arrives while the first answers are on their way is not missed.
    start(): void
    {
        const on = this.hub.on!;
        on("auth.stateChanged", (auth) => { this.authEventSeen = true; this.takeAuth(auth); });
        on("deepLink.received", () => void this.takeDeepLink());
        on("marketing.revisionChanged", () => void this.loadMessages());
        on("window.visibilityChanged", (event) => this.windowVisibilityChanged(event));

        this.poller.start();
        void this.hub.auth.getState().then((auth) =>
        {
            if (!this.authEventSeen && this.state.auth.status === "Booting")
                this.takeAuth(auth);
        }, () => {});
        void this.hub.configuration.getServerConfig().then((config) =>
        {
            if (config.serverBaseUrl !== "")
                this.update({ serverBaseUrl: config.serverBaseUrl });
        }, () => {});
        void this.hub.version.getVersionInfo().then((version) => this.update({ version }), () => {});
        void this.hub.os.getMachineId().then((machine) => this.update({ osNotice: osMajorIsUnsupported(machine.osVersion) }), () => {});
        void this.takeDeepLink();
        void this.loadMessages();
        void this.loadSortOrder();
    }

    stop(): void
    {
        this.poller.stop();
    }

    private takeAuth(auth: R.AuthStateResponse): void
    {
        const status = authStatusOf(auth.status);
        const change: Partial<PageState> = { auth: { ...auth, status } };
        if (!this.state.consentBusy)
            change.consentPending = consentNotYetShown(this.state.consentPending, auth.user);
        if (status !== "Authenticating" && status !== "SignedOut")
            change.waitingForBrowser = false;
        if (status === "Authenticated")
            change.registering = false;
        this.update(change);
    }

    private async takeDeepLink(): Promise<void>
    {
        try {
            const link = await this.hub.deepLink.takePending();
            if (link.route === "sessionRefresh")
                this.takeAuth(await this.hub.auth.getState());
        } catch {
            // Nothing to act on.
        }
    }

    // ---- catalogue

    install(productId: string): void
    {
        this.poller.installRequested(productId);
        void this.hub.appHub.installProduct({ id: productId }).catch(() => {});
    }

    // The ripple starts where the user clicked: the centre of the product's icon, as fractions of the page.
    open(productId: string, iconCentre: { x: number; y: number }, page: { width: number; height: number }): void
    {
        const x = page.width > 0 ? iconCentre.x / page.width : 0.5;
        const y = page.height > 0 ? iconCentre.y / page.height : 0.5;
        this.heroVideo = "";
        void this.hub.launcher.ripple({ x, y }).catch(() => {});
        void this.hub.appHub.openProduct({ id: productId }).catch(() => {});
    }

    hovered(productId: string | null): void
    {
        const video = productId === null ? "" : heroVideoFor(productId);
        if (video === this.heroVideo)
            return;
        this.heroVideo = video;
        void this.hub.launcher.setHeroVideo({ video }).catch(() => {});
    }

    act(product: R.HubProduct, iconCentre: { x: number; y: number }, page: { width: number; height: number }): void
    {
        if (cardActionFor(product) === "open")
            this.open(product.id, iconCentre, page);
        else if (cardActionFor(product) !== "unavailable")
            this.install(product.id);
    }

    async checkForUpdates(): Promise<void>
    {
        this.update({ checkingForUpdates: true });
        try {
            await this.poller.checkForUpdates(() => this.hub.appHub.checkForUpdates());
        } catch {
            // The hub reports the check's outcome through its state.
        }
        this.update({ checkingForUpdates: false });
    }

    async refreshCatalog(): Promise<void>
    {
        try {
            await this.poller.refreshCatalog(() => this.hub.appHub.refreshCatalog());
        } catch {
            // The next poll shows what there is.
        }
    }

    runInstallerUpdate(): void
    {
        void this.hub.appHub.runInstallerUpdate().then(() => this.poller.pollSoon(), () => {});
    }

    // ---- preferences

    private async loadSortOrder(): Promise<void>
    {
        try {
            const stored = await this.hub.storage.get({ key: sortOrderKey });
            if (stored.hasValue && (stored.value === "name" || stored.value === "recent"))
                this.update({ sortOrder: stored.value });
        } catch {
            // Without storage the default order holds.
        }
    }

    // A write the hub refuses keeps the choice for this session only, and the page says so.
    async setSortOrder(sortOrder: SortOrder): Promise<void>
    {
        this.update({ sortOrder, sortOrderNotSaved: false });
        try {
            await this.hub.storage.set({ key: sortOrderKey, value: sortOrder });
        } catch {
            this.update({ sortOrderNotSaved: true });
        }
    }

    // ---- account

    async signIn(): Promise<void>
    {
        this.update({ signInError: "" });
        try {
            const answer = await this.hub.auth.start({ appOrigin: this.state.serverBaseUrl });
            if (answer.ok)
                this.update({ waitingForBrowser: true });
            else
                this.update({ signInError: answer.error });
        } catch (error) {
            this.update({ signInError: errorText(error) });
        }
    }

    cancelSignIn(): void
    {
        this.update({ waitingForBrowser: false });
        void this.hub.auth.cancel().catch(() => {});
    }

    signOut(): void
    {
        void this.hub.auth.signOut().catch(() => {});
    }

    retrySession(): void
    {
        void this.hub.auth.refreshSession().catch(() => {});
    }

    // Checks the handle once typing pauses; an answer for an older handle is dropped.
    handleChanged(handle: string): void
    {
        this.update({ handle, registrationError: "", handleCheck: handle === "" ? { state: "idle" } : { state: "checking" } });
        if (this.handleTimer !== null)
            this.clock.clearTimeout(this.handleTimer);
        this.handleTimer = null;
        if (handle === "")
            return;
        const serial = ++this.handleSerial;
        this.handleTimer = this.clock.setTimeout(async () =>
        {
            this.handleTimer = null;
            let check: HandleCheck;
            try {
                const answer = await this.hub.auth.checkHandle({ handle });
                if (answer.error !== "")
                    check = { state: "failed", error: answer.error };
                else
                    check = answer.available ? { state: "available" } : { state: "taken" };
            } catch (error) {
                check = { state: "failed", error: errorText(error) };
            }
            if (serial === this.handleSerial)
                this.update({ handleCheck: check });
        }, handleCheckDelayMs);
    }

    async register(): Promise<void>
    {
        this.update({ registering: true, registrationError: "" });
        try {
            const answer = await this.hub.auth.registerAccount({ handle: this.state.handle });
            if (!answer.ok)
                this.update({ registering: false, registrationError: answer.error });
        } catch (error) {
            this.update({ registering: false, registrationError: errorText(error) });
        }
    }

    async consent(updates: R.ConsentUpdates, uiElement: string): Promise<void>
    {
        this.update({ consentBusy: true, consentError: "", consentPending: { ...this.state.consentPending, ...updates } });
        try {
            const answer = await this.hub.auth.postConsent({ updates, uiSurface: "hub", uiElement });
            if (answer.ok)
                this.update({ consentBusy: false });
            else
                this.update({ consentBusy: false, consentError: answer.error, consentPending: {} });
        } catch (error) {
            this.update({ consentBusy: false, consentError: errorText(error), consentPending: {} });
        }
    }

    // ---- channel

    async loadChannel(): Promise<void>
    {
        try {
            this.update({ channel: await this.hub.appHub.getChannel() });
        } catch (error) {
            this.update({ channelError: errorText(error) });
        }
    }

    async setChannel(channel: string): Promise<void>
    {
        this.update({ channelError: "" });
        try {
            await this.hub.appHub.setChannel({ channel });
            this.update({ channelRestarting: true });
        } catch (error) {
            this.update({ channelError: errorText(error) });
            await this.loadChannel();
        }
    }

    // ---- messages

    async loadMessages(): Promise<void>
    {
        let slice: R.MessageSlice;
        try {
            slice = await this.hub.marketing.getMessages();
        } catch {
            return;
        }
        const messages: ShownMessage[] = [];
        for (const message of slice.messages) {
            const content = contentOf(message);
            if (content !== null && !this.dismissedMessages.has(message.meta.id))
                messages.push({ message, content });
        }
        this.update({ messages, simulated: slice.simulation.simulated });
        for (const { message } of messages) {
            const key = openedKey(message);
            if (this.openedMessages.has(key))
                continue;
            this.openedMessages.add(key);
            void this.hub.marketing.dispatch({ type: "Opened", id: message.meta.id, appId: "" }).catch(() => {});
        }
    }

    closeMessage(id: string): void
    {
        this.dismissedMessages.add(id);
        this.update({ messages: this.state.messages.filter((shown) => shown.message.meta.id !== id) });
        void this.hub.marketing.dispatch({ type: "Deleted", id, appId: "" }).catch(() => {});
    }

    // The hub plans the click: it opens the link or deletes the message itself.
    messageCallToAction(id: string): void
    {
        this.dismissedMessages.add(id);
        this.update({ messages: this.state.messages.filter((shown) => shown.message.meta.id !== id) });
        void this.hub.marketing.ctaClicked({ id, buttonId: "cta" }).catch(() => {});
    }

    // ---- window and links

    private windowVisibilityChanged(event: R.ManageWindowVisibilityEvent): void
    {
        const windowType = event.windowType === "overlay" ? "overlay" : "main";
        const properties = event.visible
            ? { window_type: windowType }
            : { window_type: windowType, foreground_duration_ms: event.foregroundDurationMs ?? 0 };
        // A hidden page forgets what it reported as opened, so the messages count again when it returns.
        if (!event.visible)
            this.openedMessages.clear();
        void this.hub.analytics.sendEvent({
            id: event.visible ? "hub_window_foreground" : "hub_window_background",
            propertiesJson: JSON.stringify(properties),
        }).catch(() => {});
    }

    openExternal(url: string): void
    {
        void this.hub.browser.openExternalUrl({ url }).catch(() => {});
    }

    show(view: PageState["view"]): void
    {
        this.update({ view });
        if (view === "account")
            void this.loadChannel();
    }
}
