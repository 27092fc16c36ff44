import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import "../../testing/bridge-stub.js";
import { catalogueOrder, makeHubCommands, makeHubClient, type KespGlobal } from "./catalogue";

// The hub's own list of its page API, kept beside the native catalogue.
const goldenPath = process.env.OSTREL_API_CATALOGUE
    ?? fileURLToPath(new URL("../../../ostrel/api/testdata/hub_api_catalogue.txt", import.meta.url));
const golden = existsSync(goldenPath)
    ? readFileSync(goldenPath, "utf8").split("\n").filter((line) => line.trim() !== "").map((line) =>
    {
        const [kind, name] = line.trim().split(/\s+/);
        return { kind, name };
    })
    : null;

type StubInstaller = (options?: object) => { kesp: KespGlobal; control: { commandNames: string[]; eventNames: string[] } };
const installHubStub = (globalThis as unknown as { installHubStub: StubInstaller }).installHubStub;

describe("page API names", () =>
{
    it.skipIf(golden === null)("the client names every command and event of the hub, in its order", () =>
    {
        expect(catalogueOrder()).toEqual(golden);
    });

    it.skipIf(golden === null)("the test stub answers the hub's commands and knows its events", () =>
    {
        const { control } = installHubStub();
        expect(control.commandNames).toEqual(golden!.filter((entry) => entry.kind === "command").map((entry) => entry.name));
        expect(control.eventNames).toEqual(golden!.filter((entry) => entry.kind === "event").map((entry) => entry.name));
    });

    it("the stub and the client agree", () =>
    {
        const { control } = installHubStub();
        const order = catalogueOrder();
        expect(order.filter((entry) => entry.kind === "command").map((entry) => entry.name)).toEqual(control.commandNames);
        expect(order.filter((entry) => entry.kind === "event").map((entry) => entry.name)).toEqual(control.eventNames);
    });
});

describe("client", () =>
{
    it("sends {} for a command without a request and the request for the others", async () =>
    {
        const sent: [string, unknown][] = [];
        const hub = makeHubCommands(async (command, payload) => { sent.push([command, payload]); return null; });
        await hub.appHub.getState();
        await hub.appHub.installProduct({ id: "velnik" });
        await hub.launcher.setHeroVideo({ video: "" });
        expect(sent).toEqual([["appHub.getState", {}], ["appHub.installProduct", { id: "velnik" }], ["launcher.setHeroVideo", { video: "" }]]);
    });

    it("passes the hub's error text through and subscribes events by wire name", async () =>
    {
        const heard: unknown[] = [];
        const kesp: KespGlobal = {
            invoke: async (command) => { throw new Error(`unknown command: ${command}`); },
            on: (event, handler) => { heard.push(event); handler({ revision: 3 }); return () => {}; },
        };
        const client = makeHubClient(kesp);
        await expect(client.appHub.setChannel({ channel: "beta" })).rejects.toThrow("unknown command: appHub.setChannel");
        let revision = 0;
        client.on!("marketing.revisionChanged", (payload) => { revision = payload.revision; });
        expect(heard).toEqual(["marketing.revisionChanged"]);
        expect(revision).toBe(3);
    });
});
