// Slide to lock. The gesture runs through SlideLockPolicy: progress is the
// distance over the thumb's travel, and a release commits only at 94 % or more,
// within one track height of vertical drift, while the control is enabled and
// the connection, boot identifier and revision captured when the gesture began
// still hold. From the keyboard the same control is a slider: arrows move it,
// and Enter, Space, End or a step to the end commit.
import { text } from '../l10n/l10n.js';
import { SlideLockPolicy, type LockInteractionContext } from '../protocol/policies.js';
import { h } from './dom.js';
import { lockGlyph } from './glyph.js';

export interface SlideLockOptions {
  /** The context now; undefined when there is nothing to lock against. */
  context(): LockInteractionContext | undefined;
  commit(): void;
}

export class SlideLock {
  readonly root: HTMLElement;
  private readonly thumb: HTMLElement;
  private readonly fill: HTMLElement;
  private readonly label: HTMLElement;
  private enabled = false;
  private progress = 0;
  private gesture: { pointer: number; x: number; y: number; context: LockInteractionContext | undefined } | undefined;

  constructor(private readonly options: SlideLockOptions) {
    this.fill = h('div', { class: 'slide-fill', 'aria-hidden': 'true' });
    this.label = h('span', { class: 'slide-label', 'aria-hidden': 'true' }, text('滑动以锁定'));
    this.thumb = h('div', { class: 'slide-thumb', testid: 'slide-thumb', 'aria-hidden': 'true' }, lockGlyph(false, 'glyph thumb-glyph'));
    this.root = h(
      'div',
      {
        class: 'slide-track disabled',
        testid: 'slide-track',
        role: 'slider',
        tabindex: '0',
        'aria-label': text('滑动以锁定这台电脑'),
        'aria-valuemin': '0',
        'aria-valuemax': '100',
        'aria-valuenow': '0',
        'aria-disabled': 'true',
      },
      this.fill,
      this.label,
      this.thumb,
    );
    this.thumb.addEventListener('pointerdown', (e) => this.down(e));
    this.thumb.addEventListener('pointermove', (e) => this.move(e));
    this.thumb.addEventListener('pointerup', (e) => this.up(e));
    this.thumb.addEventListener('pointercancel', () => this.reset());
    this.root.addEventListener('keydown', (e) => this.key(e));
  }

  setEnabled(enabled: boolean): void {
    if (this.enabled === enabled) return;
    this.enabled = enabled;
    this.root.setAttribute('aria-disabled', String(!enabled));
    this.root.classList.toggle('disabled', !enabled);
    if (!enabled) this.reset();
  }

  private travel(): number {
    return this.root.clientWidth - this.thumb.offsetWidth - 8;
  }

  private show(progress: number, animate: boolean): void {
    this.progress = progress;
    this.root.classList.toggle('animate', animate);
    const x = progress * Math.max(0, this.travel());
    this.thumb.style.transform = `translateX(${x}px)`;
    this.fill.style.width = `${x + this.thumb.offsetWidth + 4}px`;
    this.label.style.opacity = String(Math.max(0, 1 - progress * 2));
    this.root.setAttribute('aria-valuenow', String(Math.round(progress * 100)));
  }

  private reset(): void {
    this.gesture = undefined;
    this.show(0, true);
  }

  private down(event: PointerEvent): void {
    if (!this.enabled || this.gesture) return;
    event.preventDefault();
    this.thumb.setPointerCapture(event.pointerId);
    this.gesture = { pointer: event.pointerId, x: event.clientX, y: event.clientY, context: this.options.context() };
    this.show(0, false);
  }

  private move(event: PointerEvent): void {
    if (!this.gesture || event.pointerId !== this.gesture.pointer) return;
    this.show(SlideLockPolicy.progress(event.clientX - this.gesture.x, this.travel()), false);
  }

  private up(event: PointerEvent): void {
    const gesture = this.gesture;
    if (!gesture || event.pointerId !== gesture.pointer) return;
    const progress = SlideLockPolicy.progress(event.clientX - gesture.x, this.travel());
    this.finish(progress, event.clientY - gesture.y, gesture.context);
  }

  private finish(progress: number, verticalOffset: number, started: LockInteractionContext | undefined): void {
    const now = this.options.context();
    const sameContext = started !== undefined && started.equals(now);
    const commit = SlideLockPolicy.mayCommit(progress, verticalOffset, this.root.clientHeight, this.enabled, sameContext);
    this.gesture = undefined;
    if (commit) {
      this.show(1, true);
      this.options.commit();
      window.setTimeout(() => this.show(0, true), 600);
    } else {
      this.show(0, true);
    }
  }

  private key(event: KeyboardEvent): void {
    if (!this.enabled) return;
    const step = 0.25;
    let next: number | undefined;
    let commit = false;
    switch (event.key) {
      case 'ArrowRight':
      case 'ArrowUp':
        next = Math.min(1, this.progress + step);
        commit = next >= 1;
        break;
      case 'ArrowLeft':
      case 'ArrowDown':
        next = Math.max(0, this.progress - step);
        break;
      case 'Home':
        next = 0;
        break;
      case 'End':
      case 'Enter':
      case ' ':
        next = 1;
        commit = true;
        break;
      default:
        return;
    }
    event.preventDefault();
    if (commit) {
      // A key press is the whole gesture: its context is taken and checked at once.
      this.finish(1, 0, this.options.context());
    } else {
      this.show(next, false);
    }
  }
}
