// Whether two polled hub states hold the same data. The page polls every few hundred milliseconds and
// the answer is nearly always unchanged, so this runs on every poll: it reads the records' own fields
// one by one, allocating nothing, where a generic walk over JSON lists every object's keys and recurses
// through values of every type. Fields the record type does not declare are not compared; the page
// never reads them.
import type { HubManualUpdate, HubOperation, HubProduct, HubState } from "../api/records";

// Each comparison below must name every field of its record: adding a field to a record without
// comparing it fails to compile here.
type Covers<T, Compared extends keyof T> = [Exclude<keyof T, Compared>] extends [never] ? true : false;
const stateCovered: Covers<HubState, "products" | "operation" | "hubUpdate" | "manualUpdate"> = true;
const productCovered: Covers<HubProduct,
    "id" | "state" | "version" | "availableVersion" | "sizeBytes" | "publishedAt" | "missingPlugins"> = true;
const operationCovered: Covers<HubOperation, "productId" | "phase" | "error" | "errorKind" | "errorHint" | "retryable"> = true;
const manualUpdateCovered: Covers<HubManualUpdate, "required" | "headline" | "phase" | "error"> = true;
void [stateCovered, productCovered, operationCovered, manualUpdateCovered];

export function sameHubState(a: HubState | null, b: HubState | null): boolean
{
    if (a === b)
        return true;
    if (a === null || b === null)
        return false;
    return a.hubUpdate === b.hubUpdate && sameOperation(a.operation, b.operation)
        && sameManualUpdate(a.manualUpdate, b.manualUpdate) && sameItems(a.products, b.products, sameProduct);
}

// A reply missing a whole record compares by identity, so it is never taken for an unchanged one.
function sameOperation(a: HubOperation, b: HubOperation): boolean
{
    if (a === b)
        return true;
    if (a == null || b == null)
        return false;
    return a.phase === b.phase && a.productId === b.productId && a.error === b.error && a.errorKind === b.errorKind
        && a.errorHint === b.errorHint && a.retryable === b.retryable;
}

function sameManualUpdate(a: HubManualUpdate, b: HubManualUpdate): boolean
{
    if (a === b)
        return true;
    if (a == null || b == null)
        return false;
    return a.required === b.required && a.phase === b.phase && a.headline === b.headline && a.error === b.error;
}

// Arrays of the same length whose items match pairwise; anything else sent in place of an array never
// matches.
function sameItems<T>(a: T[], b: T[], sameItem: (left: T, right: T) => boolean): boolean
{
    if (a === b)
        return true;
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length)
        return false;
    for (let i = 0; i < a.length; i += 1) {
        if (a[i] !== b[i] && !sameItem(a[i], b[i]))
            return false;
    }
    return true;
}

function sameProduct(left: HubProduct, right: HubProduct): boolean
{
    if (left == null || right == null)
        return false;
    return left.id === right.id && left.state === right.state && left.version === right.version
        && left.availableVersion === right.availableVersion && left.sizeBytes === right.sizeBytes
        && left.publishedAt === right.publishedAt
        && sameItems(left.missingPlugins, right.missingPlugins, (x, y) => x === y);
}
