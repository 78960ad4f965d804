// Strict readers over the platform's JSON parser, shared by every record's decoder.
// Every wire integer is an exact integer: where the browser tells the source text
// of a number, "1.0" and "1e3" are refused as the desktop's decoder refuses them,
// and everywhere an integer outside the exactly representable range is refused.

/** A failure to decode JSON into a record: not JSON, a missing member or a wrong type. */
export class JSONError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'JSONError';
  }
}

// Stands in for a number written with a fraction or an exponent.
const notInteger = Symbol('not an integer');

type Reviver = (this: unknown, key: string, value: unknown, context?: { source?: string }) => unknown;
const reviver: Reviver = (_key, value, context) => {
  if (typeof value === 'number' && typeof context?.source === 'string' && /[.eE]/.test(context.source)) {
    return notInteger;
  }
  return value;
};

export type JSONObject = Record<string, unknown>;

export function parseJSON(text: string): unknown {
  try {
    return JSON.parse(text, reviver as (key: string, value: unknown) => unknown);
  } catch {
    throw new JSONError('not JSON');
  }
}

export function asObject(value: unknown, what: string): JSONObject {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new JSONError(`${what} is not a JSON object`);
  }
  return value as JSONObject;
}

function member(object: JSONObject, key: string): unknown {
  return Object.hasOwn(object, key) ? object[key] : undefined;
}

function wrong(key: string): never {
  throw new JSONError(`JSON member "${key}" is missing or has the wrong type`);
}

export function requiredString(object: JSONObject, key: string): string {
  const value = member(object, key);
  return typeof value === 'string' ? value : wrong(key);
}

export function requiredInteger(object: JSONObject, key: string): number {
  const value = member(object, key);
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : wrong(key);
}

export function requiredBool(object: JSONObject, key: string): boolean {
  const value = member(object, key);
  return typeof value === 'boolean' ? value : wrong(key);
}

export function requiredObject(object: JSONObject, key: string): JSONObject {
  const value = member(object, key);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) wrong(key);
  return value as JSONObject;
}

/** Optional members: missing or null mean absent; any other wrong type fails. */
export function optionalString(object: JSONObject, key: string): string | undefined {
  const value = member(object, key);
  if (value === undefined || value === null) return undefined;
  return typeof value === 'string' ? value : wrong(key);
}

export function optionalInteger(object: JSONObject, key: string): number | undefined {
  const value = member(object, key);
  if (value === undefined || value === null) return undefined;
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : wrong(key);
}

export function optionalBool(object: JSONObject, key: string): boolean | undefined {
  const value = member(object, key);
  if (value === undefined || value === null) return undefined;
  return typeof value === 'boolean' ? value : wrong(key);
}

export function optionalObject(object: JSONObject, key: string): JSONObject | undefined {
  const value = member(object, key);
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'object' || Array.isArray(value)) wrong(key);
  return value as JSONObject;
}
