// The app shell: header, one screen at a time, the access lock and the page's
// scenes. Visibility and page show/hide drive AppAccessPolicy (ask the platform
// authenticator on every return to the foreground when the lock is on) and
// ControllerScenePolicy (the relay socket closes in the background and reopens
// on return).
import { format, text } from '../l10n/l10n.js';
import { AppAccessPolicy, ControllerScenePolicy, type HostScene } from '../protocol/policies.js';
import type { Backend, Computer } from './backend.js';
import { computersScreen } from './computers.js';
import { h, replaceChildren } from './dom.js';
import { lockGlyph } from './glyph.js';
import { PairScreen } from './pair.js';
import { button } from './panels.js';
import { applyLanguage, settingsScreen, storeAccessCredential, storedAccessCredential, storedLanguage } from './settings.js';
import { StatusScreen } from './status.js';
import { createAccessCredential, platformAuthenticatorAvailable, verifyAccess } from './webauthn.js';

type Screen =
  | { kind: 'computers' }
  | { kind: 'pair'; view: PairScreen }
  | { kind: 'status'; view: StatusScreen; computer: Computer }
  | { kind: 'settings' };

export class App {
  private readonly access: AppAccessPolicy;
  private stoppedForBackground = false;
  private screen: Screen = { kind: 'computers' };
  private readonly header: HTMLElement;
  private readonly content: HTMLElement;
  private readonly banner: HTMLElement;
  private accessMessage: string | undefined;

  constructor(
    private readonly root: HTMLElement,
    private readonly backend: Backend,
  ) {
    applyLanguage(storedLanguage());
    this.access = new AppAccessPolicy(storedAccessCredential() !== undefined);
    this.header = h('header', { class: 'bar' });
    this.banner = h('p', { class: 'banner', testid: 'network-banner', role: 'status', hidden: navigator.onLine });
    this.content = h('div', { class: 'content' });
    replaceChildren(root, this.header, this.banner, this.content);
    this.banner.textContent = text('没有网络连接。Brimvale 需要网络才能连接你的电脑。');
    window.addEventListener('online', () => (this.banner.hidden = true));
    window.addEventListener('offline', () => (this.banner.hidden = false));
    document.addEventListener('visibilitychange', () => this.scene(document.visibilityState === 'visible' ? 'active' : 'background'));
    window.addEventListener('pagehide', () => this.scene('background'));
    window.addEventListener('pageshow', () => this.scene(document.visibilityState === 'visible' ? 'active' : 'background'));
    window.addEventListener('popstate', () => void this.showComputers());
  }

  async start(): Promise<void> {
    this.access.transition(document.visibilityState === 'visible' ? 'active' : 'background');
    await this.showComputers();
    this.maybeAuthenticate();
  }

  authenticated(): boolean {
    return this.access.allowsAccess;
  }

  private scene(to: HostScene): void {
    const wasAllowed = this.access.allowsAccess;
    this.access.transition(to);
    const action = ControllerScenePolicy.apply(to, this.stoppedForBackground);
    this.stoppedForBackground = action.stoppedForBackground;
    if (action.stop && this.screen.kind === 'status') this.screen.view.stop();
    if (action.start && this.screen.kind === 'status' && this.access.allowsAccess) void this.screen.view.start();
    if (wasAllowed !== this.access.allowsAccess) this.render();
    this.maybeAuthenticate();
  }

  private maybeAuthenticate(): void {
    if (this.access.shouldAutomaticallyAuthenticate) void this.authenticate();
    else this.render();
  }

  private async authenticate(): Promise<void> {
    const credential = storedAccessCredential();
    if (credential === undefined) return;
    const id = this.access.beginAuthentication();
    if (id === undefined) return;
    this.render();
    let succeeded = false;
    try {
      succeeded = await verifyAccess(credential);
    } catch {
      succeeded = false;
    }
    if (this.access.finishAuthentication(id, succeeded)) {
      this.accessMessage = succeeded ? undefined : text('验证未成功。');
      if (succeeded && this.screen.kind === 'status') void this.screen.view.start();
    }
    this.render();
  }

  /** Redraws the header and, when the access lock closes the app, its gate. */
  private render(): void {
    const open = this.access.allowsAccess || !this.access.foreground;
    const back = open && this.screen.kind !== 'computers';
    const settings = open && this.screen.kind !== 'settings';
    replaceChildren(
      this.header,
      back
        ? h('button', { type: 'button', class: 'icon-button', testid: 'nav-back', 'aria-label': text('返回'), onclick: () => this.goBack() }, '‹')
        : h('span', { class: 'icon-spacer' }),
      h('div', { class: 'brand' }, lockGlyph(false, 'glyph brand-glyph'), h('span', { class: 'wordmark' }, text('Brimvale'))),
      settings
        ? h('button', { type: 'button', class: 'icon-button', testid: 'nav-settings', 'aria-label': text('设置'), onclick: () => this.showSettings() }, '⚙')
        : h('span', { class: 'icon-spacer' }),
    );
    const gate = this.root.querySelector('[data-testid="screen-access"]');
    if (open) {
      gate?.remove();
      if (!this.content.isConnected) this.root.append(this.content);
      return;
    }
    // While the lock is closed the screens leave the document altogether, so that
    // nothing behind the gate can be reached, not even by assistive technology.
    this.content.remove();
    const waiting = this.access.pending !== undefined;
    const screen = h(
      'main',
      { class: 'screen access', testid: 'screen-access' },
      lockGlyph(false, 'glyph large'),
      h('h1', { class: 'title' }, text('Brimvale 已锁定')),
      h('p', { class: 'body secondary', testid: 'access-message', 'aria-live': 'polite' }, waiting ? text('正在等待验证…') : (this.accessMessage ?? text('请验证身份后继续。'))),
      !waiting && button(text('解锁'), 'access-unlock', () => void this.authenticate(), 'prominent'),
    );
    if (gate) gate.replaceWith(screen);
    else this.root.append(screen);
  }

  private leave(): void {
    if (this.screen.kind === 'status') this.screen.view.stop();
    if (this.screen.kind === 'pair') this.screen.view.dispose();
  }

  private show(screen: Screen, element: HTMLElement, push: boolean): void {
    this.leave();
    this.screen = screen;
    replaceChildren(this.content, element);
    // The history entry carries only the screen's kind: no identifier, no secret.
    if (push) history.pushState({ screen: screen.kind }, '');
    this.render();
    window.scrollTo(0, 0);
  }

  /** Back to the list, through the history entry a child screen added when there is one. */
  private goBack(): void {
    if ((history.state as { screen?: string } | null)?.screen) history.back();
    else void this.showComputers();
  }

  async showComputers(): Promise<void> {
    const computers = await this.backend.computers().catch(() => []);
    const element = computersScreen(computers, {
      open: (computer) => this.showStatus(computer),
      forget: async (computer) => {
        await this.backend.forget(computer.deviceID);
        await this.showComputers();
      },
      add: () => this.showPair(),
    });
    this.show({ kind: 'computers' }, element, false);
  }

  showPair(): void {
    const view = new PairScreen(this.backend, {
      done: (computer) => this.showStatus(computer),
      cancel: () => this.goBack(),
    });
    this.show({ kind: 'pair', view }, view.root, true);
  }

  showStatus(computer: Computer): StatusScreen {
    const view = new StatusScreen(this.backend, computer, { authenticated: () => this.authenticated() });
    this.show({ kind: 'status', view, computer }, view.root, this.screen.kind === 'computers');
    if (this.access.allowsAccess) void view.start();
    return view;
  }

  showSettings(): void {
    const element = settingsScreen(this.access.enabled, {
      language: (choice) => {
        applyLanguage(choice);
        this.showSettings();
      },
      accessLock: async (on) => this.setAccessLock(on),
    });
    this.show({ kind: 'settings' }, element, this.screen.kind === 'computers');
  }

  private async setAccessLock(on: boolean): Promise<string | undefined> {
    if (!on) {
      storeAccessCredential(undefined);
      this.access.setEnabled(false);
      return undefined;
    }
    if (!(await platformAuthenticatorAvailable())) return text('这台设备没有可用的屏幕锁验证。');
    try {
      const id = await createAccessCredential(text('Brimvale 访问锁'));
      storeAccessCredential(id);
      this.access.setEnabled(true);
      // Making the credential verified the user just now: this foreground period counts as authenticated.
      const pending = this.access.beginAuthentication();
      if (pending !== undefined) this.access.finishAuthentication(pending, true);
      return undefined;
    } catch (error) {
      return format('未能启用访问锁：%@', error instanceof DOMException ? error.name : text('未知'));
    }
  }
}
