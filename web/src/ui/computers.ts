// The list of paired computers, with "Add a computer" and a confirmed "Forget".
import { format, text } from '../l10n/l10n.js';
import type { Computer } from './backend.js';
import { h } from './dom.js';
import { lockGlyph } from './glyph.js';
import { button, panel } from './panels.js';

export interface ComputersActions {
  open(computer: Computer): void;
  forget(computer: Computer): Promise<void>;
  add(): void;
}

export function computersScreen(computers: Computer[], actions: ComputersActions): HTMLElement {
  const dialog = h('dialog', { class: 'dialog', testid: 'forget-dialog', 'aria-labelledby': 'forget-title' });
  const ask = (computer: Computer) => {
    dialog.replaceChildren(
      h('h2', { class: 'headline', id: 'forget-title' }, text('忘记这台电脑？')),
      h('p', { class: 'body secondary' }, format('本机将删除与“%@”的配对。要再次使用，请在电脑上撤销访问后重新配对。', computer.name)),
      h(
        'div',
        { class: 'row end' },
        button(text('取消'), 'forget-cancel', () => dialog.close()),
        button(text('忘记'), 'forget-confirm', () => {
          dialog.close();
          void actions.forget(computer);
        }, 'destructive'),
      ),
    );
    dialog.showModal();
  };

  const list =
    computers.length === 0
      ? h('p', { class: 'body secondary', testid: 'computers-empty' }, text('还没有配对的电脑。在电脑上的 Brimvale 中生成配对码，然后在这里添加。'))
      : h(
          'ul',
          { class: 'computer-list', testid: 'computer-list' },
          ...computers.map((computer) =>
            h(
              'li',
              { class: 'computer-item', testid: 'computer-item', 'data-device-id': computer.deviceID },
              h(
                'button',
                { type: 'button', class: 'computer-open', testid: 'computer-open', onclick: () => actions.open(computer) },
                lockGlyph(false, 'glyph small'),
                h('span', { class: 'computer-name' }, computer.name),
                !computer.paired && h('span', { class: 'caption secondary' }, text('（未完成配对）')),
              ),
              button(text('忘记'), 'computer-forget', () => ask(computer), 'destructive', format('忘记 %@', computer.name)),
            ),
          ),
        );

  return h(
    'main',
    { class: 'screen', testid: 'screen-computers' },
    panel(text('我的电脑'), undefined, list, button(text('添加电脑'), 'add-computer', () => actions.add(), 'prominent')),
    h('p', { class: 'caption secondary' }, text('远程操作需要电脑保持登录、运行 Brimvale 并连接网络。关机或休眠时无法远程锁屏。')),
    dialog,
  );
}
