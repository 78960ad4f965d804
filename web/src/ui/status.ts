// One computer: its lock state, how fresh that is, its notes, and slide to lock.
// Status requests go out every few seconds while the page is visible and the
// socket is up. A reply counts only for the request in flight and inside its
// 12-second window; the status is fresh for 15 seconds from its request. The
// slider is enabled exactly when ControllerLockPolicy.mayRequest says so.
import { text } from "../l10n/l10n.js";
import type { Message } from '../protocol/message.js';
import { ControllerLockPolicy, LockInteractionContext, ResponseWindow } from '../protocol/policies.js';
import type { Backend, Computer, Connection, ShownOutcome } from './backend.js';
import { h, replaceChildren } from './dom.js';
import { outcomeText, stateTitle, updatedAgo } from './format.js';
import { lockGlyph } from './glyph.js';
import { button, fingerprints, panel } from './panels.js';
import { SlideLock } from './slider.js';

const statusInterval = 5000;
/** How long after a lock's answer the state is asked for again. */
const settleDelay = 600;
const seconds = () => performance.now() / 1000;

export interface StatusHost {
  /** Whether the access lock lets the owner act now. */
  authenticated(): boolean;
}

export class StatusScreen {
  readonly root: HTMLElement;
  private connection: Connection | undefined;
  private connected = false;
  private running = false;
  private statusWindow: ResponseWindow | undefined;
  private lockWindow: ResponseWindow | undefined;
  private lockTimer: number | undefined;
  private freshFrom: ResponseWindow | undefined;
  private snapshot: Message | undefined;
  private receivedAt: number | undefined;
  private outcome: ShownOutcome | undefined;
  private poll: number | undefined;
  /**
   * A lock's answer came, but the computer renews its revision as it notices its
   * own screen lock, a moment after it answers: until a status reply brings the
   * revision after that, another slide would only be refused as sessionChanged.
   */
  private settling = false;
  private ticker: number | undefined;
  private readonly slider: SlideLock;
  private readonly parts: Record<string, HTMLElement> = {};

  constructor(
    private readonly backend: Backend,
    private readonly computer: Computer,
    private readonly host: StatusHost,
  ) {
    this.slider = new SlideLock({ context: () => this.context(), commit: () => void this.lock() });
    const p = this.parts;
    p['glyph'] = h('div', { class: 'state-glyph' });
    p['state'] = h('p', { class: 'headline', testid: 'status-state', 'aria-live': 'polite' });
    p['updated'] = h('span', { testid: 'status-updated' });
    p['freshness'] = h('p', { class: 'caption secondary', testid: 'status-freshness' }, p['updated']);
    p['connection'] = h('p', { class: 'caption secondary', testid: 'status-connection' });
    p['notes'] = h('ul', { class: 'notes', testid: 'status-notes' });
    p['outcome'] = h('p', { class: 'outcome', testid: 'lock-outcome', role: 'status', hidden: true });
    this.root = h(
      'main',
      { class: 'screen', testid: 'screen-status' },
      h(
        'section',
        { class: 'panel' },
        h('h1', { class: 'title', testid: 'status-name' }, computer.name),
        h('div', { class: 'row state-row' }, p['glyph'], h('div', {}, p['state'], p['freshness'])),
        p['connection'],
        p['notes'],
        button(text('刷新'), 'status-refresh', () => void this.requestStatus()),
      ),
      h('section', { class: 'panel' }, this.slider.root, p['outcome']),
      panel(text('配对安全'), 'status-security', fingerprints(computer.computerFingerprint, computer.phoneFingerprint, 'status')),
    );
    this.render();
  }

  /** Opens the socket and starts polling (the screen is shown, or the app returned to the foreground). */
  async start(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.ticker = window.setInterval(() => this.render(), 1000);
    try {
      this.connection = await this.backend.connect(this.computer.deviceID, {
        connected: (up) => this.setConnected(up),
        message: (message) => this.receive(message),
      });
    } catch {
      this.running = false;
      this.render();
    }
    if (!this.running) this.connection?.close();
  }

  /** Closes the socket and stops polling (background, or leaving the screen). */
  stop(): void {
    this.running = false;
    this.connection?.close();
    this.connection = undefined;
    this.setConnected(false);
    for (const timer of [this.poll, this.lockTimer]) if (timer !== undefined) window.clearTimeout(timer);
    if (this.ticker !== undefined) window.clearInterval(this.ticker);
    this.poll = this.lockTimer = this.ticker = undefined;
    this.statusWindow = undefined;
    this.settling = false;
    if (this.lockWindow) this.outcome = 'noAnswer';
    this.lockWindow = undefined;
    this.render();
  }

  /** Fills the screen from a known state (used when there is no live computer, e.g. previews). */
  show(snapshot: Message | undefined, receivedSecondsAgo: number, connected: boolean, outcome?: ShownOutcome): void {
    this.snapshot = snapshot;
    this.connected = connected;
    const now = seconds();
    this.receivedAt = now - receivedSecondsAgo;
    this.freshFrom = snapshot ? new ResponseWindow('shown', now - receivedSecondsAgo) : undefined;
    this.outcome = outcome;
    this.render();
  }

  private setConnected(up: boolean): void {
    this.connected = up;
    if (up) void this.requestStatus();
    this.render();
  }

  private context(): LockInteractionContext | undefined {
    const s = this.snapshot;
    if (!this.connection || !s?.bootID || !s.revision) return undefined;
    return new LockInteractionContext(this.connection.id, s.bootID, s.revision);
  }

  /** A lock is in flight, or its answer came and the state after it has not. */
  private locking(): boolean {
    return this.lockWindow !== undefined || this.settling;
  }

  private fresh(now: number): boolean {
    return this.freshFrom?.isFresh(this.connected, now) ?? false;
  }

  private async requestStatus(): Promise<void> {
    if (this.poll !== undefined) window.clearTimeout(this.poll);
    this.poll = undefined;
    if (!this.connection || !this.connected) return;
    const startedAt = seconds();
    try {
      const id = await this.connection.requestStatus();
      this.statusWindow = new ResponseWindow(id, startedAt);
    } catch {
      // The socket reports its own loss; the next poll tries again.
    }
    if (this.running && document.visibilityState === 'visible') {
      this.poll = window.setTimeout(() => void this.requestStatus(), statusInterval);
    }
  }

  private receive(message: Message): void {
    const now = seconds();
    if (message.kind === 'status' && this.statusWindow?.accepts(message.replyTo, now)) {
      this.adopt(message, this.statusWindow, now);
      this.statusWindow = undefined;
      this.settling = false;
    } else if (message.kind === 'lockResult' && this.lockWindow?.accepts(message.replyTo, now)) {
      this.adopt(message, this.lockWindow, now);
      this.outcome = message.outcome ?? 'failed';
      this.lockWindow = undefined;
      if (this.lockTimer !== undefined) window.clearTimeout(this.lockTimer);
      this.lockTimer = undefined;
      this.settling = true;
      if (this.poll !== undefined) window.clearTimeout(this.poll);
      this.poll = window.setTimeout(() => void this.requestStatus(), settleDelay);
    }
    this.render();
  }

  private adopt(message: Message, window_: ResponseWindow, now: number): void {
    this.snapshot = message;
    this.freshFrom = window_;
    this.receivedAt = now;
  }

  private async lock(): Promise<void> {
    const now = seconds();
    if (!this.connection || !ControllerLockPolicy.mayRequest(this.host.authenticated(), this.fresh(now), this.locking(), this.snapshot)) {
      return;
    }
    this.outcome = 'sending';
    try {
      const id = await this.connection.lock(this.snapshot?.bootID, this.snapshot?.revision);
      this.lockWindow = new ResponseWindow(id, now);
      this.lockTimer = window.setTimeout(() => {
        if (this.lockWindow) {
          this.lockWindow = undefined;
          this.outcome = 'noAnswer';
          this.render();
        }
      }, ResponseWindow.replySeconds * 1000);
    } catch {
      this.outcome = 'noAnswer';
    }
    this.render();
  }

  private render(): void {
    const now = seconds();
    const p = this.parts;
    const s = this.snapshot;
    const state = s?.state ?? 'unknown';
    const fresh = this.fresh(now);
    replaceChildren(p['glyph']!, lockGlyph(state === 'unlocked', 'glyph large'));
    p['glyph']!.dataset['state'] = fresh ? state : 'stale';
    p['state']!.textContent = stateTitle(s?.state);
    p['state']!.dataset['state'] = state;
    p['freshness']!.dataset['fresh'] = String(fresh);
    p['updated']!.textContent =
      this.receivedAt === undefined
        ? text('尚未收到状态')
        : fresh
          ? updatedAgo(now - this.receivedAt)
          : `${updatedAgo(now - this.receivedAt)} · ${text('状态已过期')}`;
    p['connection']!.textContent = this.connected ? text('中继已连接') : this.running ? text('正在连接中继') : text('已停止');

    const notes: string[] = [];
    if (s && s.calibrated !== true) notes.push(text('这台电脑的锁屏尚未校验，不能远程锁定。请在电脑上做一次本机锁屏校验。'));
    if (s && s.accessibilityGranted === false) notes.push(text('电脑未允许模拟按键，备用锁屏方式不可用；系统锁屏仍会先尝试。'));
    if (s && s.state === 'unknown') notes.push(text('电脑报告锁屏状态未知，不能远程锁定。'));
    replaceChildren(p['notes']!, ...notes.map((n) => h('li', { class: 'caption' }, n)));
    p['notes']!.hidden = notes.length === 0;

    this.slider.setEnabled(ControllerLockPolicy.mayRequest(this.host.authenticated(), fresh, this.locking(), s));

    const outcome = p['outcome']!;
    if (this.outcome === undefined) {
      outcome.hidden = true;
      delete outcome.dataset['outcome'];
    } else {
      const shown = outcomeText(this.outcome);
      outcome.hidden = false;
      outcome.dataset['outcome'] = this.outcome;
      outcome.className = `outcome ${shown.tone}`;
      replaceChildren(outcome, h('span', { class: 'outcome-mark', 'aria-hidden': 'true' }, shown.tone === 'good' ? '✓' : shown.tone === 'busy' ? '…' : '!'), shown.text);
    }
  }
}
