// Whether two values read from JSON hold the same data. The catalogue is polled every few hundred
// milliseconds and is usually unchanged, so the page compares before it re-renders.
export function sameJson(a: unknown, b: unknown): boolean
{
    if (a === b)
        return true;
    if (typeof a !== "object" || typeof b !== "object" || a === null || b === null)
        return false;
    if (Array.isArray(a) !== Array.isArray(b))
        return false;
    if (Array.isArray(a)) {
        const other = b as unknown[];
        if (a.length !== other.length)
            return false;
        for (let i = 0; i < a.length; i += 1) {
            if (!sameJson(a[i], other[i]))
                return false;
        }
        return true;
    }
    const left = a as Record<string, unknown>;
    const right = b as Record<string, unknown>;
    const keys = Object.keys(left);
    if (keys.length !== Object.keys(right).length)
        return false;
    for (const key of keys) {
        if (!Object.prototype.hasOwnProperty.call(right, key) || !sameJson(left[key], right[key]))
            return false;
    }
    return true;
}
