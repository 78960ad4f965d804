// Settings: the interface language and the access lock. Both choices are kept in
// localStorage; neither is a secret (the WebAuthn credential identifier only names
// the platform key, which never leaves the authenticator).
import { isEnglish, setLanguage, text } from '../l10n/l10n.js';
import { h } from './dom.js';
import { panel } from './panels.js';

export type LanguageChoice = 'auto' | 'zh' | 'en';
const languageKey = 'brimvale.language';
const accessKey = 'brimvale.accessLock';

export function storedLanguage(): LanguageChoice {
  const value = localStorage.getItem(languageKey);
  return value === 'zh' || value === 'en' ? value : 'auto';
}

export function applyLanguage(choice: LanguageChoice): void {
  if (choice === 'auto') localStorage.removeItem(languageKey);
  else localStorage.setItem(languageKey, choice);
  setLanguage(choice === 'auto' ? undefined : choice);
  document.documentElement.lang = isEnglish() ? 'en' : 'zh-Hans';
}

/** The identifier of the platform credential that guards the app, if the lock is on. */
export function storedAccessCredential(): string | undefined {
  return localStorage.getItem(accessKey) ?? undefined;
}

export function storeAccessCredential(id: string | undefined): void {
  if (id === undefined) localStorage.removeItem(accessKey);
  else localStorage.setItem(accessKey, id);
}

export interface SettingsActions {
  language(choice: LanguageChoice): void;
  accessLock(on: boolean): Promise<string | undefined>;
}

export function settingsScreen(accessOn: boolean, actions: SettingsActions): HTMLElement {
  const select = h(
    'select',
    { id: 'settings-language', testid: 'settings-language', class: 'select' },
    ...(
      [
        ['auto', text('跟随系统')],
        ['zh', '中文'],
        ['en', 'English'],
      ] as const
    ).map(([value, label]) => h('option', { value, selected: storedLanguage() === value }, label)),
  );
  select.addEventListener('change', () => actions.language(select.value as LanguageChoice));
  const message = h('p', { class: 'caption', testid: 'settings-access-message', 'aria-live': 'polite', hidden: true });
  const toggle = h('input', { type: 'checkbox', id: 'settings-access-lock', testid: 'settings-access-lock', class: 'switch', checked: accessOn });
  toggle.addEventListener('change', async () => {
    // The switch shows the lock's real state: it turns only once the authenticator
    // has made (or the page has dropped) the credential.
    const wanted = toggle.checked;
    toggle.checked = !wanted;
    toggle.disabled = true;
    toggle.setAttribute('aria-busy', 'true');
    const problem = await actions.accessLock(wanted);
    toggle.disabled = false;
    toggle.removeAttribute('aria-busy');
    message.hidden = problem === undefined;
    message.textContent = problem ?? '';
    if (problem === undefined) toggle.checked = wanted;
  });
  return h(
    'main',
    { class: 'screen', testid: 'screen-settings' },
    panel(text('语言'), undefined, h('label', { for: 'settings-language', class: 'caption secondary' }, text('界面语言')), select),
    panel(
      text('访问锁'),
      undefined,
      h('label', { class: 'row toggle', for: 'settings-access-lock' }, h('span', { class: 'body' }, text('回到前台时验证身份')), toggle),
      h('p', { class: 'caption secondary' }, text('每次回到 Brimvale 时，用这台设备的屏幕锁（指纹、面容或密码）验证。验证只在本机进行，不会发送到服务器。')),
      message,
    ),
  );
}
