// A scripted backend for looking at the screens without a relay or a computer:
// scripts/screenshots.mjs builds this entry instead of main.ts. The computer
// answers status requests at once and lock commands after a short pause.
// Scene and language come from the page's fragment (#scene=status&lang=en).
import type { Message } from '../protocol/message.js';
import { newMessage } from '../protocol/message.js';
import { App } from './app.js';
import { LinkRefusal, type Backend, type Computer, type Connection, type ConnectionEvents, type PairingOffer } from './backend.js';

const fingerprintA = '3F9A 1C07 52E8 B4D1 90AF 6C3E 28D7 E915 4B60 A2F3 7E1D C58B 0962 DA47 F1B3 8C2E'.replaceAll(' ', '').match(/.{8}/g)!.join(' ');
const fingerprintB = 'A07C E3B9 15D2 48F6 C1E0 9B73 6F24 D85A 3E91 07BC 52FA 4D68 E0C3 9A17 B2F5 6D80'.replaceAll(' ', '').match(/.{8}/g)!.join(' ');
const params = new URLSearchParams(location.hash.slice(1));
const scene = params.get('scene') ?? 'computers';
const language = params.get('lang');
if (language === 'zh' || language === 'en') localStorage.setItem('brimvale.language', language);
// The access gate: a credential this browser does not hold, so the authenticator refuses.
if (scene === 'access') localStorage.setItem('brimvale.accessLock', 'AAAAAAAAAAAAAAAAAAAAAA');
else localStorage.removeItem('brimvale.accessLock');

const computers: Computer[] = [
  { deviceID: '5b0c6f1e-2a7d-4c1b-9e3f-8d2a6b4c0e11', name: 'Lin 的 ThinkPad', relay: location.origin, paired: true, computerFingerprint: fingerprintA, phoneFingerprint: fingerprintB },
  { deviceID: 'c2e4a9d0-7f1b-4e6a-b3c8-1d5f9a2e7b40', name: 'Studio workstation', relay: location.origin, paired: true, computerFingerprint: fingerprintB, phoneFingerprint: fingerprintA },
];
const offer: PairingOffer = {
  deviceID: computers[0]!.deviceID,
  name: computers[0]!.name,
  relay: location.origin,
  expiresAt: Date.now() + 247_400,
  computerFingerprint: fingerprintA,
  phoneFingerprint: fingerprintB,
};

let state: 'locked' | 'unlocked' = params.get('state') === 'locked' ? 'locked' : 'unlocked';
const calibrated = params.get('calibrated') !== 'false';

function snapshot(kind: Message['kind'], replyTo: string): Message {
  const m = newMessage(computers[0]!.deviceID, kind, Date.now(), replyTo);
  m.bootID = '0f8e2c1a-5b7d-4e3f-9a6c-2d1b8e7f4a30';
  m.revision = state === 'locked' ? 'b1' : 'a1';
  m.state = state;
  m.observedAt = Date.now();
  m.calibrated = calibrated;
  m.accessibilityGranted = params.get('accessibility') !== 'false';
  return m;
}

class PreviewConnection implements Connection {
  readonly id = crypto.randomUUID();
  private next = 0;
  constructor(private readonly events: ConnectionEvents) {
    setTimeout(() => events.connected(true), 50);
  }
  async requestStatus(): Promise<string> {
    const id = `00000000-0000-4000-8000-${String(++this.next).padStart(12, '0')}`;
    setTimeout(() => this.events.message(snapshot('status', id)), 80);
    return id;
  }
  async lock(): Promise<string> {
    const id = `00000000-0000-4000-9000-${String(++this.next).padStart(12, '0')}`;
    const outcome = (params.get('outcome') ?? 'confirmed') as NonNullable<Message['outcome']>;
    if (outcome === 'confirmed') state = 'locked';
    setTimeout(() => {
      const m = snapshot('lockResult', id);
      m.outcome = outcome;
      this.events.message(m);
    }, 700);
    return id;
  }
  close(): void {}
}

const backend: Backend = {
  origin: location.origin,
  computers: async () => (scene === 'empty' ? [] : computers),
  forget: async () => undefined,
  readLink: async (text) => {
    if (text.includes('other')) throw new LinkRefusal('otherRelay', 'other relay');
    return offer;
  },
  pair: () => new Promise<Computer>(() => undefined),
  connect: async (_deviceID: string, events: ConnectionEvents) => new PreviewConnection(events),
};

const root = document.getElementById('app')!;
const app = new App(root, backend);
await app.start();
switch (scene) {
  case 'pair':
    app.showPair();
    break;
  case 'pair-preview':
  case 'pair-progress': {
    app.showPair();
    const screen = document.querySelector('[data-testid="pair-link-input"]') as HTMLTextAreaElement;
    screen.value = 'brimvale://pair#preview';
    (document.querySelector('[data-testid="pair-link-submit"]') as HTMLButtonElement).click();
    if (scene === 'pair-progress') {
      await new Promise((r) => setTimeout(r, 50));
      (document.querySelector('[data-testid="pair-confirm"]') as HTMLButtonElement).click();
    }
    break;
  }
  case 'status':
    app.showStatus(computers[0]!);
    break;
  case 'settings':
    app.showSettings();
    break;
}
document.documentElement.dataset['ready'] = 'true';
