// Adding a computer: the pairing link comes from the camera (frames decoded with
// jsQR) or is pasted. It is checked, the computer's name and both key
// fingerprints are shown, and only then is the computer claimed and greeted.
// The link stays on this page: it is never stored, logged or put in a URL.
import jsQR from 'jsqr';
import { format, text } from '../l10n/l10n.js';
import { LinkRefusal, type Backend, type Computer, type PairingOffer } from './backend.js';
import { h, replaceChildren } from './dom.js';
import { button, fingerprints, panel } from './panels.js';

export interface PairActions {
  done(computer: Computer): void;
  cancel(): void;
}

const linkPrefix = 'brimvale://pair#';

export class PairScreen {
  readonly root: HTMLElement;
  private readonly body: HTMLElement;
  private readonly error: HTMLElement;
  private stream: MediaStream | undefined;
  private scanTimer: number | undefined;
  private countdown: number | undefined;
  private abort: AbortController | undefined;

  constructor(
    private readonly backend: Backend,
    private readonly actions: PairActions,
  ) {
    this.error = h('p', { class: 'error', testid: 'pair-error', role: 'alert', hidden: true });
    this.body = h('div', { class: 'stack' });
    this.root = h('main', { class: 'screen', testid: 'screen-pair' }, this.error, this.body);
    this.showInput();
  }

  /** Stops the camera and any pairing in progress (the screen is leaving). */
  dispose(): void {
    this.stopCamera();
    this.abort?.abort();
    if (this.countdown !== undefined) window.clearInterval(this.countdown);
  }

  private setError(message: string | undefined): void {
    this.error.textContent = message ?? '';
    this.error.hidden = message === undefined;
  }

  private showInput(): void {
    const video = h('video', { class: 'camera', testid: 'pair-video', playsinline: true, muted: true, 'aria-label': text('相机取景') });
    video.hidden = true;
    // Muted and inline, a phone plays the preview without a tap and without going full screen.
    video.muted = true;
    const cameraMessage = h('p', { class: 'caption secondary', testid: 'pair-camera-message', 'aria-live': 'polite' }, text('把电脑上的配对二维码放进取景框。'));
    const start = button(text('打开相机'), 'pair-scan-start', () => void this.startCamera(video, cameraMessage, start), 'prominent');
    const input = h('textarea', {
      id: 'pair-link',
      class: 'link-input',
      testid: 'pair-link-input',
      rows: 3,
      autocomplete: 'off',
      autocapitalize: 'off',
      spellcheck: 'false',
      placeholder: 'brimvale://pair#…',
    });
    const submit = button(text('读取链接'), 'pair-link-submit', () => void this.read(input.value));
    replaceChildren(
      this.body,
      panel(text('扫描配对码'), undefined, cameraMessage, video, start),
      panel(
        text('或粘贴配对链接'),
        undefined,
        h('label', { for: 'pair-link', class: 'caption secondary' }, text('粘贴配对链接')),
        input,
        h('p', { class: 'caption secondary' }, text('链接只在本页读取，不会发送到任何地方。')),
        submit,
      ),
      button(text('取消'), 'pair-cancel', () => this.actions.cancel()),
    );
  }

  private async startCamera(video: HTMLVideoElement, message: HTMLElement, start: HTMLButtonElement): Promise<void> {
    this.setError(undefined);
    if (!navigator.mediaDevices?.getUserMedia) {
      message.textContent = text('没有找到相机。请粘贴配对链接。');
      return;
    }
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: 'environment' } }, audio: false });
    } catch (error) {
      const name = error instanceof DOMException ? error.name : '';
      message.textContent =
        name === 'NotAllowedError' || name === 'SecurityError'
          ? text('未获准使用相机。请在浏览器设置中允许，或粘贴配对链接。')
          : name === 'NotFoundError' || name === 'OverconstrainedError' || name === 'NotReadableError'
            ? text('没有找到可用的相机。请粘贴配对链接。')
            : format('无法打开相机：%@', name || String(error));
      return;
    }
    start.hidden = true;
    video.hidden = false;
    video.srcObject = this.stream;
    await video.play().catch(() => undefined);
    message.textContent = text('把电脑上的配对二维码放进取景框。');
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const scan = () => {
      this.scanTimer = undefined;
      if (!this.stream || !context) return;
      if (video.readyState >= video.HAVE_CURRENT_DATA && video.videoWidth > 0) {
        // Decoding a smaller copy keeps the phone cool; a pairing code's modules stay several pixels wide.
        const scale = Math.min(1, 720 / Math.max(video.videoWidth, video.videoHeight));
        canvas.width = Math.round(video.videoWidth * scale);
        canvas.height = Math.round(video.videoHeight * scale);
        context.drawImage(video, 0, 0, canvas.width, canvas.height);
        const image = context.getImageData(0, 0, canvas.width, canvas.height);
        const code = jsQR(image.data, image.width, image.height, { inversionAttempts: 'attemptBoth' });
        if (code && code.data.trim().startsWith(linkPrefix)) {
          this.stopCamera();
          void this.read(code.data, true);
          return;
        }
      }
      this.scanTimer = window.setTimeout(scan, 150);
    };
    scan();
  }

  private stopCamera(): void {
    if (this.scanTimer !== undefined) window.clearTimeout(this.scanTimer);
    this.scanTimer = undefined;
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = undefined;
  }

  private async read(link: string, scanned = false): Promise<void> {
    this.setError(undefined);
    try {
      const offer = await this.backend.readLink(link);
      this.stopCamera();
      this.showOffer(offer);
    } catch (error) {
      // A refused scan leaves a frozen camera picture: start over with a fresh choice.
      if (scanned) this.showInput();
      this.setError(error instanceof LinkRefusal ? error.userText : text('配对链接无效。请使用 Mac 上生成的 Brimvale 二维码。'));
      if (error instanceof LinkRefusal) this.error.dataset['reason'] = error.reason;
    }
  }

  showOffer(offer: PairingOffer): void {
    replaceChildren(
      this.body,
      panel(
        text('核对后配对'),
        'pair-preview',
        h('div', { class: 'row' }, h('span', { class: 'caption secondary' }, text('设备名称')), h('strong', { class: 'headline', testid: 'pair-computer-name' }, offer.name)),
        fingerprints(offer.computerFingerprint, offer.phoneFingerprint, 'pair'),
        button(text('配对'), 'pair-confirm', () => void this.pair(offer), 'prominent'),
      ),
      button(text('取消'), 'pair-cancel', () => this.actions.cancel()),
    );
  }

  showProgress(offer: PairingOffer): void {
    const countdown = h('p', { class: 'body', testid: 'pair-countdown', 'aria-live': 'off' });
    const tick = () => {
      const seconds = Math.max(0, Math.trunc((offer.expiresAt - Date.now()) / 1000));
      countdown.textContent = format('等待电脑确认。配对码剩余 %lld 秒。', seconds);
    };
    tick();
    this.countdown = window.setInterval(tick, 1000);
    replaceChildren(
      this.body,
      panel(
        text('正在配对…'),
        'pair-progress',
        h('div', { class: 'row' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('strong', { class: 'headline' }, offer.name)),
        countdown,
      ),
      button(text('取消'), 'pair-cancel', () => this.actions.cancel()),
    );
  }

  showDone(computer: Computer): void {
    replaceChildren(
      this.body,
      panel(
        format('已与 %@ 配对。', computer.name),
        'pair-done',
        fingerprints(computer.computerFingerprint, computer.phoneFingerprint, 'pair'),
        button(text('查看状态'), 'pair-open-status', () => this.actions.done(computer), 'prominent'),
      ),
    );
  }

  private async pair(offer: PairingOffer): Promise<void> {
    this.setError(undefined);
    this.abort = new AbortController();
    this.showProgress(offer);
    try {
      const computer = await this.backend.pair(offer, this.abort.signal);
      this.showDone(computer);
    } catch (error) {
      if (this.abort.signal.aborted) return;
      this.showInput();
      this.setError(error instanceof Error && error.message ? error.message : text('设备未响应，无法确认当前状态。'));
    } finally {
      if (this.countdown !== undefined) window.clearInterval(this.countdown);
      this.countdown = undefined;
    }
  }
}
