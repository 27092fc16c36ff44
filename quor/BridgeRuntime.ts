// Transport-agnostic bridge runtime, emitted by the Quor library.
//
// Pair it with a transport adapter and a command factory (for example the
// makeBackend function of a matching generated ".backend" module) to obtain
// a typed client: every command of the backend, plus `on` for its events.
//
// A transport must provide `invoke`; `on` is optional. Request/response transports such as plain HTTP
// cannot push events to the client, while duplex transports (the web view, a WebSocket) can. The
// Bridge type therefore surfaces `on` with whatever shape the transport provides: it is undefined on
// request/response transports.
//
// The optional event-map type parameter, typically the ServerEvents interface of a matching generated
// ".events" module, makes `on` accept only the declared event names and infer each handler's payload
// type. When it is omitted, the empty object type leaves no event name that `on` would accept.
//
// The event map is constrained with "extends object" rather than a record of string to unknown, so
// that plain interfaces satisfy it without declaring an index signature.
//
// The runtime holds no state,
// so one copy serves any number
// of its bridges.

export type Invoke = (command: string, payload: unknown) => Promise<unknown>;

export type Unsubscribe = () => void;

export type TransportOn<E extends object> = <K extends keyof E & string>(
    event: K,
    handler: (payload: E[K]) => void,
) => Unsubscribe;

export interface Transport<E extends object = {}>
{
    invoke: Invoke;
    on?: TransportOn<E>;
}

export type Bridge<B, E extends object = {}> = B & { on: Transport<E>["on"] };

export function makeBridge<B extends object, E extends object = {}>(
    transport: Transport<E>,
    factory: (invoke: Invoke) => B,
): Bridge<B, E>
{
    const bridge = factory(transport.invoke.bind(transport)) as Bridge<B, E>;
    bridge.on = transport.on ? transport.on.bind(transport) : undefined;
    return bridge;
}
