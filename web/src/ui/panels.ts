// Brand pieces shared by the screens: the titled panel, buttons and the
// fingerprint block (as the desktop's device-information window shows keys).
import { text } from '../l10n/l10n.js';
import { h } from './dom.js';
import { fingerprintLines } from './format.js';

type Child = Node | string | null | undefined | false;

export function panel(title: string, testid: string | undefined, ...content: Child[]): HTMLElement {
  return h('section', { class: 'panel', testid }, h('h2', { class: 'section' }, title), ...content);
}

export function button(
  label: string,
  testid: string,
  onClick: (event: Event) => void,
  kind: 'plain' | 'prominent' | 'destructive' = 'plain',
  ariaLabel?: string,
): HTMLButtonElement {
  return h('button', { type: 'button', class: `button ${kind}`, testid, onclick: onClick, 'aria-label': ariaLabel }, label);
}

/** One device's key fingerprint: caption, then the value in monospace, selectable. */
export function fingerprint(caption: string, value: string, testid: string): HTMLElement {
  return h(
    'div',
    { class: 'fingerprint' },
    h('div', { class: 'caption secondary' }, caption),
    h('code', { class: 'mono', testid, 'aria-label': `${caption}: ${value}` }, ...fingerprintLines(value).flatMap((line, i) => (i === 0 ? [line] : [h('br'), line]))),
  );
}

/** The two fingerprints with the sentence that says why they matter. */
export function fingerprints(computer: string, phone: string, prefix: 'pair' | 'status'): HTMLElement {
  return h(
    'div',
    { class: 'stack' },
    h('p', { class: 'caption secondary' }, text('在两端核对同一台设备的密钥指纹。名称与型号由设备提供，不能单独证明身份。')),
    fingerprint(text('这台电脑'), computer, `${prefix}-fingerprint-computer`),
    fingerprint(text('这台手机'), phone, `${prefix}-fingerprint-phone`),
  );
}
