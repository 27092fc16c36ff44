import type { PageController, PageState } from "../app/controller";
import { termsUrl } from "../app/controller";
import { channelIsLocked, channelLockNote, needsPolicyConsent } from "../model/account";

export function AccountView({ state, controller }: { state: PageState; controller: PageController })
{
    return (
        <section class="account">
            <h1>Account</h1>
            <SignIn state={state} controller={controller} />
            {state.auth.status === "Authenticated" && <Consent state={state} controller={controller} />}
            <Channel state={state} controller={controller} />
        </section>
    );
}

function SignIn({ state, controller }: { state: PageState; controller: PageController })
{
    const auth = state.auth;
    switch (auth.status) {
    case "Booting":
        return <div class="panel" data-panel="auth" data-status="booting"><p class="placeholder">Checking your account…</p></div>;
    case "Authenticated":
        return (
            <div class="panel" data-panel="auth" data-status="signed-in">
                <p class="who">
                    <strong data-field="handle">{auth.handle}</strong>
                    <span data-field="email">{auth.email}</span>
                </p>
                <button onClick={() => controller.signOut()}>Sign out</button>
            </div>
        );
    case "RegistrationRequired":
        return <Registration state={state} controller={controller} />;
    case "Offline":
        return (
            <div class="panel" data-panel="auth" data-status="offline">
                <p>Ostrel cannot reach your account right now.</p>
                {auth.error && <p class="error-text">{auth.error}</p>}
                <button onClick={() => controller.retrySession()}>Retry</button>
            </div>
        );
    default:
        if (auth.status === "Authenticating" || state.waitingForBrowser) {
            return (
                <div class="panel" data-panel="auth" data-status="browser">
                    <p>Continue in your browser</p>
                    <button onClick={() => controller.cancelSignIn()}>Cancel</button>
                </div>
            );
        }
        return (
            <div class="panel" data-panel="auth" data-status="signed-out">
                <p>Sign in to install apps and keep them up to date.</p>
                {(state.signInError || auth.error) && <p class="error-text">{state.signInError || auth.error}</p>}
                <button class="primary" onClick={() => void controller.signIn()}>Sign in</button>
            </div>
        );
    }
}

const handleCheckTexts = {
    idle: "",
    checking: "Checking…",
    available: "Available",
    taken: "Already taken",
};

function Registration({ state, controller }: { state: PageState; controller: PageController })
{
    const check = state.handleCheck;
    const checkText = check.state === "failed" ? check.error : handleCheckTexts[check.state];
    return (
        <form class="panel" data-panel="auth" data-status="registration"
            onSubmit={(event) => { event.preventDefault(); void controller.register(); }}>
            <p>Choose a handle for your account{state.auth.email ? ` (${state.auth.email})` : ""}.</p>
            <label>
                Handle
                <input name="handle" value={state.handle} autoComplete="off" spellcheck={false}
                    onInput={(event) => controller.handleChanged((event.currentTarget as HTMLInputElement).value)} />
            </label>
            <span class={`handle-check ${check.state}`} data-check={check.state}>{checkText}</span>
            {state.registrationError && <p class="error-text">{state.registrationError}</p>}
            <button class="primary" type="submit" disabled={check.state !== "available" || state.registering}>
                {state.registering ? "Creating…" : "Create account"}
            </button>
        </form>
    );
}

function Consent({ state, controller }: { state: PageState; controller: PageController })
{
    const user = state.auth.user;
    if (needsPolicyConsent(user)) {
        return (
            <div class="panel consent" data-panel="policies">
                <p>Please accept the terms of use and the privacy policy to continue.</p>
                <button class="link" onClick={() => controller.openExternal(termsUrl)}>Read the terms</button>
                {state.consentError && <p class="error-text">{state.consentError}</p>}
                <button class="primary" disabled={state.consentBusy}
                    onClick={() => void controller.consent({ policies: true }, "policies_prompt")}>Accept</button>
            </div>
        );
    }
    const pending = state.consentPending;
    const marketing = pending.marketing ?? user?.marketingEmailsOptIn === true;
    const analytics = !(pending.analyticsOptOut ?? user?.doNotCollectAnalytics === true);
    return (
        <div class="panel consent" data-panel="consent">
            <label class="switch">
                <input type="checkbox" name="marketing" checked={marketing} disabled={state.consentBusy}
                    onChange={(event) => void controller.consent({ marketing: (event.currentTarget as HTMLInputElement).checked }, "marketing_switch")} />
                News and offers by e-mail
            </label>
            <label class="switch">
                <input type="checkbox" name="analytics" checked={analytics} disabled={state.consentBusy}
                    onChange={(event) => void controller.consent({ analyticsOptOut: !(event.currentTarget as HTMLInputElement).checked }, "analytics_switch")} />
                Share usage data to improve Ostrel
            </label>
            {state.consentError && <p class="error-text">{state.consentError}</p>}
        </div>
    );
}

function Channel({ state, controller }: { state: PageState; controller: PageController })
{
    const channel = state.channel;
    if (channel === null)
        return null;
    const locked = channelIsLocked(channel.source);
    return (
        <div class="panel" data-panel="channel">
            <label>
                Release channel
                <select name="channel" value={channel.channel} disabled={locked || state.channelRestarting}
                    onChange={(event) => void controller.setChannel((event.currentTarget as HTMLSelectElement).value)}>
                    {channel.options.map((option) => <option key={option} value={option}>{option}</option>)}
                </select>
            </label>
            {locked && <p class="note" data-note="channel-locked">{channelLockNote(channel.source)}</p>}
            {state.channelError && <p class="error-text" data-note="channel-error">{state.channelError}</p>}
            {state.channelRestarting && <p class="note" data-note="channel-restarting">Restarting…</p>}
        </div>
    );
}
