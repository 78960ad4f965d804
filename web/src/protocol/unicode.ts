// The Unicode rules shared by the device description and the pairing link: which
// scalars are white space or forbidden, trimming, and user-perceived characters
// (extended grapheme clusters, counted by the platform's Intl.Segmenter).

const space = '\\p{Zs}\\t\\n\\v\\f\\r\\u0085\\u2028\\u2029';
const trimPattern = new RegExp(`^[${space}]+|[${space}]+$`, 'gu');
// Control and format scalars, the two separators, and lone surrogates (a JS string
// can hold one; it has no UTF-8 form, like a malformed byte sequence on the desktop).
const forbiddenPattern = /[\p{Cc}\p{Cf}\u2028\u2029]|\p{Cs}/u;

const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
const encoder = new TextEncoder();

export function trimWhitespaceAndNewlines(text: string): string {
  return text.replace(trimPattern, '');
}

export function containsForbidden(text: string): boolean {
  return forbiddenPattern.test(text);
}

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

export function utf8(text: string): Uint8Array {
  return encoder.encode(text);
}

export function graphemes(text: string): string[] {
  return Array.from(segmenter.segment(text), (s) => s.segment);
}

export function graphemeCount(text: string): number {
  let count = 0;
  for (const _ of segmenter.segment(text)) count++;
  return count;
}

/**
 * Decodes UTF-8 as the desktop's JSON reader does: malformed bytes fail (TypeError)
 * and a byte-order mark is kept, so that JSON starting with one is refused as well.
 */
export const strictUTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
