// The protocol's values and its one wire record: the three enumerations, the
// protocol error with its texts, the device description and the message envelope
// with its acceptance rules. Pure: every rule takes the time as an argument.
import { text } from '../l10n/l10n.js';
import {
  JSONError,
  asObject,
  optionalBool,
  optionalInteger,
  optionalObject,
  optionalString,
  parseJSON,
  requiredInteger,
  requiredString,
  type JSONObject,
} from './json.js';
import { containsForbidden, graphemes, trimWhitespaceAndNewlines, utf8Length } from './unicode.js';

export const lockStates = ['locked', 'unlocked', 'unknown'] as const;
export type LockState = (typeof lockStates)[number];

export const messageKinds = ['statusRequest', 'status', 'lock', 'lockResult', 'paired'] as const;
export type MessageKind = (typeof messageKinds)[number];

export const lockOutcomes = [
  'confirmed',
  'alreadyLocked',
  'permissionRequired',
  'calibrationRequired',
  'sessionChanged',
  'unconfirmed',
  'duplicate',
  'failed',
] as const;
export type LockOutcome = (typeof lockOutcomes)[number];

// Exact and case-sensitive; there is no fallback case.
function parseRaw<T extends string>(values: readonly T[], raw: unknown): T | undefined {
  return typeof raw === 'string' && (values as readonly string[]).includes(raw) ? (raw as T) : undefined;
}
export const parseLockState = (raw: unknown): LockState | undefined => parseRaw(lockStates, raw);
export const parseMessageKind = (raw: unknown): MessageKind | undefined => parseRaw(messageKinds, raw);
export const parseLockOutcome = (raw: unknown): LockOutcome | undefined => parseRaw(lockOutcomes, raw);

/** The development-language text of each protocol error; the key of its translation. */
export const protocolErrorTexts = {
  invalidMessage: '消息无效或已过期。请检查两台设备的自动日期与时间。',
  invalidPairing: '配对链接无效。请使用 Mac 上生成的 Brimvale 二维码。',
  insecureEndpoint: '服务器必须是没有路径、账户或查询参数的 HTTPS 地址。',
  expiredPairing: '配对码已过期。请在 Mac 上重新配对。',
  invalidKey: '设备身份验证失败。',
  invalidProof: '设备身份验证失败。',
  duplicateCommand: '这条指令已经处理，不会重复锁屏。',
  journalFull: '指令记录已满，已拒绝执行。请稍后重试。',
  unavailable: '设备未响应，无法确认当前状态。',
} as const;
export type ProtocolErrorKind = keyof typeof protocolErrorTexts;

export class ProtocolError extends Error {
  readonly kind: ProtocolErrorKind;
  constructor(kind: ProtocolErrorKind) {
    super(kind);
    this.name = 'ProtocolError';
    this.kind = kind;
  }
  /** The text the user sees, in the interface's language. */
  errorDescription(): string {
    return text(protocolErrorTexts[this.kind]);
  }
}

export function isProtocolError(error: unknown, kind?: ProtocolErrorKind): error is ProtocolError {
  return error instanceof ProtocolError && (kind === undefined || error.kind === kind);
}

// ---- identifiers -------------------------------------------------------------

const uuidPattern = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** Canonical 8-4-4-4-12 hexadecimal UUID text, any letter case. */
export function isUUID(value: string): boolean {
  return uuidPattern.test(value);
}

/** A fresh random (version 4) UUID in canonical lower-case form. */
export function newUUID(): string {
  return globalThis.crypto.randomUUID().toLowerCase();
}

// ---- DeviceInformation -------------------------------------------------------

export interface DeviceInformation {
  name: string;
  model: string;
  system: string;
  appVersion: string;
}

export const deviceInformationLimits = { name: 160, model: 96, system: 64, appVersion: 64 } as const;

/** Throws ProtocolError('invalidMessage') for the first unacceptable member. */
export function validateDeviceInformation(info: DeviceInformation): void {
  for (const key of ['name', 'model', 'system', 'appVersion'] as const) {
    const value = info[key];
    if (trimWhitespaceAndNewlines(value) === '') throw new ProtocolError('invalidMessage');
    if (utf8Length(value) > deviceInformationLimits[key]) throw new ProtocolError('invalidMessage');
    if (containsForbidden(value)) throw new ProtocolError('invalidMessage');
  }
}

/** Fits a text to a byte limit by whole user-perceived characters, dropping forbidden ones. */
export function bounded(value: string, bytes: number, fallback: string): string {
  let result = '';
  let length = 0;
  for (const character of graphemes(value)) {
    if (containsForbidden(character)) continue;
    const size = utf8Length(character);
    if (length + size > bytes) break;
    result += character;
    length += size;
  }
  const trimmed = trimWhitespaceAndNewlines(result);
  return trimmed === '' ? fallback : trimmed;
}

export function deviceInformationToJSON(info: DeviceInformation): JSONObject {
  return { name: info.name, model: info.model, system: info.system, appVersion: info.appVersion };
}

export function deviceInformationFromJSON(value: unknown): DeviceInformation {
  const object = asObject(value, 'deviceInfo');
  return {
    name: requiredString(object, 'name'),
    model: requiredString(object, 'model'),
    system: requiredString(object, 'system'),
    appVersion: requiredString(object, 'appVersion'),
  };
}

// ---- Message -----------------------------------------------------------------

export interface Message {
  version: number;
  deviceID: string;
  id: string;
  kind: MessageKind;
  issuedAt: number;
  expiresAt: number;
  replyTo?: string | undefined;
  bootID?: string | undefined;
  revision?: string | undefined;
  state?: LockState | undefined;
  observedAt?: number | undefined;
  calibrated?: boolean | undefined;
  accessibilityGranted?: boolean | undefined;
  outcome?: LockOutcome | undefined;
  deviceInfo?: DeviceInformation | undefined;
}

/** How long a message made here may be acted on. */
export const messageLifetime = 15000;

/** A message for sending: version 1, a fresh lower-case id, issuedAt = now, 15 s of life. */
export function newMessage(deviceID: string, kind: MessageKind, now: number, replyTo?: string): Message {
  const message: Message = { version: 1, deviceID, id: newUUID(), kind, issuedAt: now, expiresAt: now + messageLifetime };
  if (replyTo !== undefined) message.replyTo = replyTo;
  return message;
}

/**
 * Throws ProtocolError('invalidMessage') unless the message may be acted on by a
 * receiver for `deviceID` whose clock reads `nowMs`. The time arithmetic is exact.
 */
export function validate(message: Message, deviceID: string, nowMs: number): void {
  const n = BigInt(nowMs);
  const issued = BigInt(message.issuedAt);
  const expires = BigInt(message.expiresAt);
  const accepted =
    message.version === 1 &&
    message.deviceID === deviceID &&
    isUUID(message.id) &&
    issued >= n - 20000n &&
    issued <= n + 5000n &&
    issued < expires &&
    expires <= n + 25000n &&
    n < expires &&
    expires - issued <= 20000n;
  if (!accepted) throw new ProtocolError('invalidMessage');
  if (message.deviceInfo) validateDeviceInformation(message.deviceInfo);
}

// Copies the members that hold a value: absent optional members are left out, never null.
function withDefined<T extends object>(target: T, values: { [K in keyof T]?: T[K] | undefined }): T {
  for (const [key, value] of Object.entries(values)) {
    if (value !== undefined) (target as Record<string, unknown>)[key] = value;
  }
  return target;
}

/** The JSON object of a message: required members first, absent optional members left out. */
export function messageToJSON(message: Message): JSONObject {
  const required: JSONObject = {
    version: message.version,
    deviceID: message.deviceID,
    id: message.id,
    kind: message.kind,
    issuedAt: message.issuedAt,
    expiresAt: message.expiresAt,
  };
  return withDefined(required, {
    replyTo: message.replyTo,
    bootID: message.bootID,
    revision: message.revision,
    state: message.state,
    observedAt: message.observedAt,
    calibrated: message.calibrated,
    accessibilityGranted: message.accessibilityGranted,
    outcome: message.outcome,
    deviceInfo: message.deviceInfo && deviceInformationToJSON(message.deviceInfo),
  });
}

function optionalRaw<T>(object: JSONObject, key: string, parse: (raw: unknown) => T | undefined): T | undefined {
  const raw = optionalString(object, key);
  if (raw === undefined) return undefined;
  const value = parse(raw);
  if (value === undefined) throw new JSONError(`JSON member "${key}" has an unknown value`);
  return value;
}

/** Decodes a message object; throws JSONError for a missing member, a wrong type or an unknown raw value. */
export function messageFromJSON(value: unknown): Message {
  const object = asObject(value, 'message');
  const version = requiredInteger(object, 'version');
  const deviceID = requiredString(object, 'deviceID');
  const id = requiredString(object, 'id');
  const kind = parseMessageKind(requiredString(object, 'kind'));
  if (kind === undefined) throw new JSONError('JSON member "kind" has an unknown value');
  const issuedAt = requiredInteger(object, 'issuedAt');
  const expiresAt = requiredInteger(object, 'expiresAt');
  const info = optionalObject(object, 'deviceInfo');
  return withDefined<Message>({ version, deviceID, id, kind, issuedAt, expiresAt }, {
    replyTo: optionalString(object, 'replyTo'),
    bootID: optionalString(object, 'bootID'),
    revision: optionalString(object, 'revision'),
    state: optionalRaw(object, 'state', parseLockState),
    observedAt: optionalInteger(object, 'observedAt'),
    calibrated: optionalBool(object, 'calibrated'),
    accessibilityGranted: optionalBool(object, 'accessibilityGranted'),
    outcome: optionalRaw(object, 'outcome', parseLockOutcome),
    deviceInfo: info && deviceInformationFromJSON(info),
  });
}

/** Compact JSON text of a message. */
export function encodeMessage(message: Message): string {
  return JSON.stringify(messageToJSON(message));
}

/** Reads a message from JSON text; throws JSONError. */
export function decodeMessage(json: string): Message {
  return messageFromJSON(parseJSON(json));
}
