// The account button in the menu footer: who is signed in, the connection state, and
// a small popup with the saved accounts, the settings and sign-out.
import { useEffect, useRef, useState } from 'react';

export type AccountTone = 'ok' | 'wait' | 'off';

export interface AccountMenuProps {
  memberName: string;
  tone: AccountTone;
  onSavedAccounts: () => void;
  onSettings: () => void;
  onLogout: () => void;
}

const STATE_TEXT: Record<AccountTone, string> = { ok: 'KREAM 연결됨', wait: '연결 확인 중', off: 'KREAM 연결 필요' };

export function AccountMenu({ memberName, tone, onSavedAccounts, onSettings, onLogout }: AccountMenuProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    function onKeyDown(event: KeyboardEvent) {
      if (event.key !== 'Escape' || event.isComposing || document.querySelector('[role="dialog"]')) return;
      setOpen(false);
      button.current?.focus();
    }
    function onPointerDown(event: PointerEvent) {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    }
    window.addEventListener('keydown', onKeyDown);
    document.addEventListener('pointerdown', onPointerDown);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('pointerdown', onPointerDown);
    };
  }, [open]);

  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <div className="account-menu" ref={root}>
      <button ref={button} type="button" className="account-button" aria-expanded={open} aria-haspopup="true" onClick={() => setOpen((o) => !o)}>
        <span className="account-name">{memberName}</span>
        <span className="account-state">
          <span className={`tone-dot tone-${tone}`} aria-hidden="true" />
          {STATE_TEXT[tone]}
        </span>
      </button>
      {open ? (
        <div className="account-popup glass" role="group" aria-label="계정 기능">
          <button type="button" className="menu-item" onClick={choose(onSavedAccounts)}>
            저장 계정
          </button>
          <button type="button" className="menu-item" onClick={choose(onSettings)}>
            설정
          </button>
          <button type="button" className="menu-item danger" onClick={choose(onLogout)}>
            로그아웃
          </button>
        </div>
      ) : null}
    </div>
  );
}
