// Display helpers shared by the screens.
import { format, text } from '../l10n/l10n.js';
import type { LockState } from '../protocol/message.js';
import type { ShownOutcome } from './backend.js';

export function stateTitle(state: LockState | undefined): string {
  switch (state) {
    case 'locked':
      return text('已观察到系统锁定');
    case 'unlocked':
      return text('当前未锁定');
    default:
      return text('锁屏状态未知');
  }
}

/** "updated 3 s ago", from the age in whole seconds. */
export function updatedAgo(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return format('%lld 秒前更新', s);
  return format('%lld 分钟前更新', Math.floor(s / 60));
}

/** The sentence each lock outcome shows, and whether it is good news. */
export function outcomeText(outcome: ShownOutcome): { text: string; tone: 'good' | 'warn' | 'bad' | 'busy' } {
  switch (outcome) {
    case 'sending':
      return { text: text('正在发送锁屏指令…'), tone: 'busy' };
    case 'confirmed':
      return { text: text('已锁定，电脑已确认屏幕锁定。'), tone: 'good' };
    case 'alreadyLocked':
      return { text: text('屏幕早已锁定。'), tone: 'good' };
    case 'calibrationRequired':
      return { text: text('这台电脑的锁屏尚未校验，未锁定。请先在电脑上做一次本机锁屏校验。'), tone: 'warn' };
    case 'sessionChanged':
      return { text: text('电脑的会话已变化，未锁定。请查看最新状态后再试。'), tone: 'warn' };
    case 'permissionRequired':
      return { text: text('电脑缺少锁屏所需的权限，未锁定。请在电脑上的 Brimvale 中允许备用锁屏方式。'), tone: 'warn' };
    case 'unconfirmed':
      return { text: text('已尝试锁定，但未能确认。请查看电脑。'), tone: 'bad' };
    case 'duplicate':
      return { text: text('这条指令已经处理，不会重复锁屏。'), tone: 'warn' };
    case 'failed':
      return { text: text('锁定失败。请稍后重试。'), tone: 'bad' };
    case 'noAnswer':
      return { text: text('设备未响应，无法确认当前状态。'), tone: 'bad' };
  }
}

/** A fingerprint broken into its two lines of four groups, as it fits a phone. */
export function fingerprintLines(fingerprint: string): string[] {
  const groups = fingerprint.split(' ');
  if (groups.length !== 8) return [fingerprint];
  return [groups.slice(0, 4).join(' '), groups.slice(4).join(' ')];
}
