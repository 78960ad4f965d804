// The one lookup of user-facing texts. Every text is written in Chinese, and that
// text is the key of the English table generated from translations/; a key the
// table lacks is shown as written, so the controller is complete in Chinese.
import { english } from './generated.js';

/** One argument of a format: %d and %lld take integers, %@ takes text. */
export type FormatArgument = number | bigint | string;

let pinned: string | undefined;

/**
 * Fixes the language ("zh…" or anything else) instead of the browser's choice;
 * `undefined` restores the browser's choice. Used by tests and by a language switch.
 */
export function setLanguage(language: string | undefined): void {
  pinned = language;
}

function browserLanguages(): readonly string[] {
  const nav = (globalThis as { navigator?: { languages?: readonly string[]; language?: string } }).navigator;
  if (nav?.languages && nav.languages.length > 0) return nav.languages;
  return nav?.language ? [nav.language] : [];
}

/**
 * The localization in use: the first preferred language that has a table ("zh"
 * or "en"), else "en" (the same rule as the desktop programs).
 */
export function preferredLocalization(): 'zh' | 'en' {
  const candidates = pinned !== undefined ? [pinned] : browserLanguages();
  for (const language of candidates) {
    const lower = language.toLowerCase();
    if (lower.startsWith('zh')) return 'zh';
    if (lower.startsWith('en')) return 'en';
    // A pinned language without a table means English, like an unknown locale.
    if (pinned !== undefined) return 'en';
  }
  return 'en';
}

/** True unless the preferred localization begins with "zh". */
export function isEnglish(): boolean {
  return preferredLocalization() !== 'zh';
}

/** The displayed form of a Chinese key; the key itself when there is no translation. */
export function text(key: string): string {
  if (preferredLocalization() === 'en' && Object.hasOwn(english, key)) return english[key] as string;
  return key;
}

function isInteger(argument: FormatArgument | undefined): argument is number | bigint {
  return typeof argument === 'bigint' || (typeof argument === 'number' && Number.isInteger(argument));
}

/**
 * Looks the key up, then fills %d, %lld, %@ and %% in order. A placeholder whose
 * argument is missing or of the other type stays as written; surplus arguments are
 * ignored (the same rules as the desktop programs' formatter).
 */
export function format(key: string, ...args: FormatArgument[]): string {
  const pattern = text(key);
  let out = '';
  let next = 0;
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c !== '%') {
      out += c;
      continue;
    }
    const rest = pattern.slice(i + 1);
    if (rest.startsWith('%')) {
      out += '%';
      i += 1;
      continue;
    }
    let length = 0;
    let wantsInteger = false;
    if (rest.startsWith('lld')) {
      length = 3;
      wantsInteger = true;
    } else if (rest.startsWith('d')) {
      length = 1;
      wantsInteger = true;
    } else if (rest.startsWith('@')) {
      length = 1;
    }
    if (length === 0) {
      out += '%';
      continue;
    }
    const argument = args[next];
    const fits = wantsInteger ? isInteger(argument) : typeof argument === 'string';
    if (fits) {
      out += String(argument);
      next += 1;
    } else {
      out += pattern.slice(i, i + length + 1);
    }
    i += length;
  }
  return out;
}

/** Every (key, English) pair of the table, for tests. */
export function entries(): ReadonlyArray<readonly [string, string]> {
  return Object.entries(english);
}
