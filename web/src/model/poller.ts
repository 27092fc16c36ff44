// Polls appHub.getState at the rates the hub is built for: fast while something moves, slow otherwise,
// with the pauses the hub needs after an update check or a catalogue refresh. One call at a time.
import type { HubState } from "../api/records";
import { isRunningPhase } from "./catalogue";

export const fastPollMs = 300;
export const idlePollMs = 2000;
export const installShowUpMs = 10_000;
export const afterRequestPauseMs = 2500;
export const updateCheckPollMs = 600;
export const updateCheckLimitMs = 30_000;

export interface Clock
{
    now(): number;
    setTimeout(callback: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
}

// Looked up at each call, so tests that replace the timers drive the poller too.
export const realClock: Clock = {
    now: () => Date.now(),
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function isBusy(state: HubState): boolean
{
    const manual = state.manualUpdate.phase;
    return isRunningPhase(state.operation.phase) || manual === "downloading" || manual === "launching";
}

export class StatePoller
{
    private state: HubState | null = null;
    private timer: unknown = null;
    private polling = false;
    private running = false;
    private installWait: { id: string; until: number } | null = null;
    private pausedUntil = 0;
    private soon = false;
    private updateCheckUntil = 0;

    constructor(
        private readonly fetchState: () => Promise<HubState>,
        private readonly onState: (state: HubState) => void,
        private readonly clock: Clock = realClock,
    ) {}

    start(): void
    {
        this.running = true;
        void this.poll();
    }

    stop(): void
    {
        this.running = false;
        this.cancelTimer();
    }

    // The product's pass may take a moment to appear; poll fast until it does, for a while.
    installRequested(id: string): void
    {
        this.installWait = { id, until: this.clock.now() + installShowUpMs };
        this.reschedule();
    }

    // Something was asked that the next state will show; look at the fast rate once.
    pollSoon(): void
    {
        this.soon = true;
        this.reschedule();
    }

    // Sends the check, waits for its reply and the hub's pause, then follows the check until it ends.
    async checkForUpdates(send: () => Promise<unknown>): Promise<void>
    {
        await send();
        const now = this.clock.now();
        this.pausedUntil = now + afterRequestPauseMs;
        this.updateCheckUntil = this.pausedUntil + updateCheckLimitMs;
        this.reschedule();
    }

    async refreshCatalog(send: () => Promise<unknown>): Promise<void>
    {
        await send();
        this.pausedUntil = this.clock.now() + afterRequestPauseMs;
        this.reschedule();
    }

    get checkingForUpdates(): boolean
    {
        return this.clock.now() < this.updateCheckUntil;
    }

    // When the next call is due, counted from now.
    nextDelay(): number
    {
        const now = this.clock.now();
        if (now < this.pausedUntil)
            return this.pausedUntil - now;
        let delay = idlePollMs;
        if (this.checkingForUpdates)
            delay = updateCheckPollMs;
        if (this.soon || (this.state !== null && isBusy(this.state)) || (this.installWait !== null && now < this.installWait.until))
            delay = fastPollMs;
        return delay;
    }

    private async poll(): Promise<void>
    {
        this.timer = null;
        if (!this.running || this.polling)
            return;
        this.polling = true;
        try {
            const state = await this.fetchState();
            this.take(state);
        } catch {
            // A failed call keeps the last state; the next one is due at the usual time.
        } finally {
            this.polling = false;
        }
        this.reschedule();
    }

    private take(state: HubState): void
    {
        this.state = state;
        this.soon = false;
        const now = this.clock.now();
        if (this.installWait !== null && (state.operation.productId === this.installWait.id || now >= this.installWait.until))
            this.installWait = null;
        if (this.checkingForUpdates && now >= this.pausedUntil && (state.hubUpdate === "idle" || state.hubUpdate === "failed"))
            this.updateCheckUntil = 0;
        this.onState(state);
    }

    private reschedule(): void
    {
        if (!this.running || this.polling)
            return;
        this.cancelTimer();
        this.timer = this.clock.setTimeout(() => void this.poll(), this.nextDelay());
    }

    private cancelTimer(): void
    {
        if (this.timer !== null)
            this.clock.clearTimeout(this.timer);
        this.timer = null;
    }
}
