// The controller's own rules: its access lock, what to do as the page moves between
// foreground and background, whether a reply belongs to the request in flight,
// whether a lock may be requested, and when a slide-to-lock gesture commits.
// Pure values: the caller supplies clocks, authentication prompts and connections.
import { newUUID, type Message } from './message.js';

export const hostScenes = ['active', 'inactive', 'background'] as const;
export type HostScene = (typeof hostScenes)[number];
export function parseHostScene(raw: unknown): HostScene | undefined {
  return typeof raw === 'string' && (hostScenes as readonly string[]).includes(raw) ? (raw as HostScene) : undefined;
}

/** Whether the owner must authenticate before the controller may be used in this foreground period. */
export class AppAccessPolicy {
  enabled: boolean;
  scene: HostScene = 'inactive';
  authorized = false;
  attempted = false;
  pending: string | undefined = undefined;
  foreground = false;

  constructor(enabled: boolean) {
    this.enabled = enabled;
  }

  get allowsAccess(): boolean {
    return this.foreground && (!this.enabled || this.authorized);
  }

  get shouldAutomaticallyAuthenticate(): boolean {
    return this.enabled && this.scene === 'active' && !this.authorized && !this.attempted && this.pending === undefined;
  }

  transition(to: HostScene): void {
    this.scene = to;
    if (to === 'background') {
      this.foreground = false;
      this.authorized = false;
      this.attempted = false;
      this.pending = undefined;
    } else if (to === 'active') {
      this.foreground = true;
    }
  }

  setEnabled(enabled: boolean): void {
    if (enabled === this.enabled) return;
    this.enabled = enabled;
    this.authorized = false;
    this.attempted = false;
    this.pending = undefined;
  }

  /** Starts an authentication and returns its identifier, or undefined (changing nothing) when none may start. */
  beginAuthentication(): string | undefined {
    if (!this.enabled || this.scene !== 'active' || this.authorized || this.pending !== undefined) return undefined;
    const id = newUUID();
    this.pending = id;
    this.attempted = true;
    return id;
  }

  /** Applies the result of authentication `id`; false, changing nothing, when it no longer counts. */
  finishAuthentication(id: string, succeeded: boolean): boolean {
    if (this.pending === undefined || this.pending !== id) return false;
    if (!this.enabled || this.scene === 'background') return false;
    this.pending = undefined;
    this.authorized = succeeded;
    return true;
  }
}

export interface SceneAction {
  stop: boolean;
  start: boolean;
  stoppedForBackground: boolean;
}

export const ControllerScenePolicy = {
  /** The background stops the connection; the next active scene restarts it once. */
  apply(to: HostScene, stoppedForBackground: boolean): SceneAction {
    switch (to) {
      case 'active':
        return { stop: false, start: stoppedForBackground, stoppedForBackground: false };
      case 'inactive':
        return { stop: false, start: false, stoppedForBackground };
      case 'background':
        return { stop: true, start: false, stoppedForBackground: true };
    }
  },
  allowAutoStart(runnerExists: boolean, authFailed: boolean): boolean {
    return !runnerExists && !authFailed;
  },
} as const;

/** The request in flight, timed in seconds on one monotonic clock (for example performance.now() / 1000). */
export class ResponseWindow {
  static readonly replySeconds = 12;
  static readonly freshSeconds = 15;

  constructor(
    readonly requestID: string,
    readonly startedAt: number,
  ) {}

  /** The reply answers this request and arrived within 12 seconds. */
  accepts(replyTo: string | undefined, now: number): boolean {
    return (
      replyTo !== undefined &&
      replyTo === this.requestID &&
      now >= this.startedAt &&
      now - this.startedAt < ResponseWindow.replySeconds
    );
  }

  /** The status this request obtained is younger than 15 seconds. */
  isFresh(connected: boolean, now: number): boolean {
    return connected && now >= this.startedAt && now - this.startedAt < ResponseWindow.freshSeconds;
  }
}

export const ControllerLockPolicy = {
  /** A lock may be requested only for a fresh, calibrated status that knows the state. */
  mayRequest(authenticated: boolean, fresh: boolean, locking: boolean, snapshot: Message | undefined): boolean {
    return (
      authenticated &&
      fresh &&
      !locking &&
      snapshot !== undefined &&
      snapshot.calibrated === true &&
      (snapshot.state === 'locked' || snapshot.state === 'unlocked')
    );
  },
} as const;

export const SlideLockPolicy = {
  completionThreshold: 0.94,

  /** The share of the track covered, in [0, 1]; 0 for unusable input. */
  progress(distance: number, travel: number): number {
    if (!Number.isFinite(distance) || !Number.isFinite(travel) || !(travel > 0)) return 0;
    const ratio = distance / travel;
    if (ratio <= 0) return 0;
    return ratio > 1 ? 1 : ratio;
  },

  mayCommit(progress: number, verticalOffset: number, trackHeight: number, enabled: boolean, sameContext: boolean): boolean {
    return (
      enabled &&
      sameContext &&
      Number.isFinite(progress) &&
      progress >= SlideLockPolicy.completionThreshold &&
      progress <= 1 &&
      Number.isFinite(verticalOffset) &&
      Number.isFinite(trackHeight) &&
      trackHeight > 0 &&
      Math.abs(verticalOffset) <= trackHeight
    );
  },
} as const;

/** What a slide gesture started against: the relay connection, boot identifier and revision. */
export class LockInteractionContext {
  constructor(
    readonly connection: string,
    readonly bootID: string,
    readonly revision: string,
  ) {}

  equals(other: LockInteractionContext | undefined): boolean {
    return (
      other !== undefined &&
      other.connection === this.connection &&
      other.bootID === this.bootID &&
      other.revision === this.revision
    );
  }
}
