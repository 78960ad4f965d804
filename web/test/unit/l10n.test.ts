import { test } from 'node:test';
import assert from 'node:assert/strict';
import { entries, format, isEnglish, setLanguage, text } from '../../src/l10n/l10n.js';

test('language choice: zh prefix means Chinese, anything else English', () => {
  for (const [language, english] of [['zh-CN', false], ['zh-Hant-TW', false], ['en-GB', true], ['fr', true], ['', true]] as const) {
    setLanguage(language);
    assert.equal(isEnglish(), english, language);
  }
  setLanguage(undefined);
});

test('lookup falls back to the key; format fills placeholders', () => {
  setLanguage('zh');
  assert.equal(text('服务器请求失败（HTTP %d）。'), '服务器请求失败（HTTP %d）。');
  assert.equal(format('服务器请求失败（HTTP %d）。', 502), '服务器请求失败（HTTP 502）。');
  setLanguage('en');
  assert.equal(format('服务器请求失败（HTTP %d）。', 502), 'The server request failed (HTTP 502).');
  assert.equal(text('没有这个键'), '没有这个键');
  assert.equal(format('%@ 与 %d 与 %lld %% %x', 'a', 1, 2n), 'a 与 1 与 2 % %x');
  assert.equal(format('%d %@', 'text'), '%d text', 'a placeholder of the other type stays as written');
  assert.equal(format('%@ %@', 'one'), 'one %@');
  assert.equal(format('%d', 1.5), '%d');
  setLanguage(undefined);
});

test('the table has a translation for every key and keeps placeholders', () => {
  const placeholders = (s: string) => (s.match(/%(?:lld|d|@)/g) ?? []).join(' ');
  assert.ok(entries().length > 100);
  for (const [key, english] of entries()) {
    assert.ok(english.length > 0, key);
    assert.equal(placeholders(english), placeholders(key), key);
  }
});
