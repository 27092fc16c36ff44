// Type-checked together with the bridge runtime: a client built over a duplex transport gets typed events,
// undeclared event names are refused, and a transport without an event map accepts no event name.
import { makeBridge, Transport, Invoke } from "../BridgeRuntime";

interface ServerEvents
{
    stateChanged: { busy: boolean };
}

const duplex: Transport<ServerEvents> = {
    invoke: async (command: string, payload: unknown) => ({ command, payload }),
    on: (event, handler) =>
    {
        void event;
        void handler;
        return () => {};
    },
};

const client = makeBridge(duplex, (invoke: Invoke) => ({ getState: () => invoke("getState", null) }));
void client.getState();
client.on?.("stateChanged", (payload) =>
{
    const busy: boolean = payload.busy;
    void busy;
});
// @ts-expect-error an event the map does not declare
client.on?.("unknownEvent", () => {});

const requestResponse = makeBridge({ invoke: async () => null }, () => ({}));
// @ts-expect-error no event name is callable without an event map
requestResponse.on?.("anything", () => {});
