import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Dialog } from './Dialog';

afterEach(cleanup);

function Harness({ closeDisabled = false, backdropClose = false, onClose = () => {} }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        열기
      </button>
      {open ? (
        <Dialog
          title="시험"
          closeDisabled={closeDisabled}
          backdropClose={backdropClose}
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        >
          <button type="button" disabled>
            꺼진 버튼
          </button>
          <input aria-label="이름" />
          <button type="button">확인</button>
        </Dialog>
      ) : null}
    </>
  );
}

describe('Dialog', () => {
  it('focuses the first text field, cycles Tab inside, and returns focus on close', () => {
    render(<Harness />);
    const opener = screen.getByRole('button', { name: '열기' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: '시험' });
    const name = screen.getByLabelText('이름');
    expect(document.activeElement).toBe(name);
    fireEvent.keyDown(dialog, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '확인' }));
    fireEvent.keyDown(dialog, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '닫기' }));
    fireEvent.keyDown(dialog, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '확인' }));
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('ignores Escape and the close button while closing is disabled', () => {
    const onClose = vi.fn();
    render(<Harness closeDisabled onClose={onClose} />);
    fireEvent.click(screen.getByRole('button', { name: '열기' }));
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: '닫기' }));
    fireEvent.mouseDown(document.querySelector('.dialog-backdrop')!);
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    [false, 0],
    [true, 1],
  ])('a backdrop click with backdrop closing %s closes %i times', (backdropClose, times) => {
    const onClose = vi.fn();
    render(<Harness backdropClose={backdropClose} onClose={onClose} />);
    fireEvent.click(screen.getByRole('button', { name: '열기' }));
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.mouseDown(document.querySelector('.dialog-backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(times);
  });

  it('draws above the page, leaves the page inert while open, and the newest of two dialogs owns the keyboard', () => {
    function Nested() {
      const [inner, setInner] = useState(false);
      const [outer, setOuter] = useState(true);
      return outer ? (
        <Dialog title="바깥" onClose={() => setOuter(false)}>
          <button type="button" onClick={() => setInner(true)}>
            안쪽 열기
          </button>
          {inner ? (
            <Dialog title="안쪽" onClose={() => setInner(false)}>
              <button type="button">안쪽 확인</button>
            </Dialog>
          ) : null}
        </Dialog>
      ) : null;
    }
    const { container } = render(<Nested />);
    const outer = screen.getByRole('dialog', { name: '바깥' });
    expect(container.contains(outer)).toBe(false);
    expect(container.hasAttribute('inert')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '안쪽 열기' }));
    const inner = screen.getByRole('dialog', { name: '안쪽' });
    expect(outer.closest('[inert]')).not.toBeNull();
    expect(inner.closest('[inert]')).toBeNull();
    // Escape with the focus left on the body closes the newest dialog only.
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: '안쪽' })).toBeNull();
    expect(outer.closest('[inert]')).toBeNull();
    expect(container.hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(container.hasAttribute('inert')).toBe(false);
  });
});
