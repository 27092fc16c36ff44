// The records the hub's commands take and answer, as they travel in JSON. Only the fields the page
// reads or sends are listed; the native side may send more.

export type RunningPhase = "downloading" | "verifying" | "extracting";
export type OperationPhase = "idle" | RunningPhase | "failed";
export type HubUpdatePhase = "idle" | "checking" | "downloading" | "restarting" | "failed";
export type ManualUpdatePhase = "idle" | "downloading" | "launching" | "failed";
export type DownloadFailureKind =
    | "offline" | "networkTransient" | "timeout" | "serverError" | "notFound" | "accessDenied"
    | "tlsError" | "diskFull" | "filesystem" | "cancelled" | "unknown" | "stalled";

export interface HubProduct
{
    id: string;
    state: string;
    version: string;
    availableVersion: string;
    sizeBytes: number;
    publishedAt: string;
    missingPlugins: string[];
}

export interface HubOperation
{
    productId: string;
    phase: string;
    error: string;
    errorKind: string;
    errorHint: string;
    retryable: boolean;
}

export interface HubManualUpdate
{
    required: boolean;
    headline: string;
    phase: string;
    error: string;
}

export interface HubState
{
    products: HubProduct[];
    operation: HubOperation;
    hubUpdate: string;
    manualUpdate: HubManualUpdate;
}

export interface HubProductRequest { id: string }
export type ChannelSource = "manifestUrl" | "environment" | "machine" | "baked";
export interface HubChannel { channel: string; source: string; options: string[] }
export interface HubChannelRequest { channel: string }

export type AuthStatus = "Booting" | "Authenticating" | "SignedOut" | "Authenticated" | "RegistrationRequired" | "Offline";

export interface SessionUser
{
    id: string;
    handle: string;
    email?: string | null;
    displayName?: string | null;
    acceptedPoliciesVersion?: string | null;
    marketingEmailsOptIn?: boolean | null;
    doNotCollectAnalytics?: boolean | null;
}

export interface AuthStateResponse
{
    status: string;
    userId: string;
    handle: string;
    email: string;
    user: SessionUser | null;
    availableChannels: string[] | null;
    error: string;
}

export interface AuthResult { type: string; credential: string; email: string; linkHref: string; error: string }
export interface AuthToken { token: string; expiresAtUnixSeconds: number }
export interface StartAuthRequest { appOrigin: string }
export interface StartAuthResponse { ok: boolean; error: string }
export interface AdoptSessionRequest { refreshToken: string }
export interface CheckHandleRequest { handle: string }
export interface CheckHandleResponse { available: boolean; error: string }
export interface RegisterAccountRequest { handle: string }
export interface ActionResponse { ok: boolean; error: string }
export interface ConsentUpdates { policies?: boolean; marketing?: boolean; analyticsOptOut?: boolean }
export interface ConsentRequest { updates: ConsentUpdates; uiSurface: string; uiElement: string }

export interface SendEventRequest { id: string; propertiesJson: string }
export interface EnabledState { enabled: boolean }

export interface OpenExternalUrlRequest { url: string }
export interface ServerConfig { serverBaseUrl: string }

export type DeepLinkRoute = "none" | "authDone" | "sessionRefresh";
export interface DeepLink { route: string }
export interface HeroVideoRequest { video: string }
export interface RippleRequest { x: number; y: number }

export type MessageType = "Overlay" | "PermaBanner" | "ToastBanner";
export interface MessageMeta
{
    id: string;
    provider: string;
    context: string;
    type: string;
    templateName: string;
    priority: number;
    expiry?: string | null;
    raw: string;
}
export interface MarketingMessage { meta: MessageMeta; content: string }
export interface SimulationStatus { simulated: boolean; pushedMessages: string }
export interface MessageSlice { messages: MarketingMessage[]; simulation: SimulationStatus }
export interface MarketingAction { type: "Opened" | "Deleted"; id: string; appId: string }
export interface CtaRequest { id: string; buttonId: string }
export interface Revision { revision: number }

export interface MachineIdResponse
{
    id: string;
    description: string;
    uuid: string;
    serialNumber: string;
    macAddress: string;
    osVersion: string;
    computerName: string;
    machineModel: string;
    localHostname: string;
}
export interface BoolResponse { value: boolean }

export interface StorageGetRequest { key: string }
export interface StorageSetRequest { key: string; value: string }
export interface StorageRemoveRequest { key: string }
export interface NullableStringResponse { hasValue: boolean; value: string }

export interface VersionInfo { appName: string; version: string; build: string }

export interface SpotlightHotkeyRequest { command: boolean; alt: boolean; control: boolean; shift: boolean; key: string }
export interface ManageWindowVisibilityEvent { windowType: string; visible: boolean; foregroundDurationMs: number | null }
