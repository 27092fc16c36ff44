import { describe, expect, it } from "vitest";
import { sameJson } from "./same_json";

describe("same JSON", () =>
{
    const record = { products: [{ id: "a", missingPlugins: ["x"], sizeBytes: 1 }], operation: { phase: "idle" }, hubUpdate: "idle" };
    const cases: [string, unknown, unknown, boolean][] = [
        ["equal records", record, JSON.parse(JSON.stringify(record)), true],
        ["key order does not matter", { a: 1, b: 2 }, { b: 2, a: 1 }, true],
        ["a nested value differs", record, { ...record, operation: { phase: "downloading" } }, false],
        ["an array element differs", record, { ...record, products: [{ id: "a", missingPlugins: ["y"], sizeBytes: 1 }] }, false],
        ["an extra key", { a: 1 }, { a: 1, b: undefined }, false],
        ["a missing key against undefined", { a: undefined }, { b: undefined }, false],
        ["array against object", [], {}, false],
        ["null against object", null, {}, false],
        ["number against string", 1, "1", false],
        ["arrays of other lengths", [1, 2], [1], false],
    ];
    it.each(cases)("%s", (_name, a, b, same) =>
    {
        expect(sameJson(a, b)).toBe(same);
        expect(sameJson(b, a)).toBe(same);
    });
});
