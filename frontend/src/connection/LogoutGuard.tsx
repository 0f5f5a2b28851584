// Signing out while the KREAM data are being read asks first; otherwise it disconnects
// at once.
import { useState, type ReactNode } from 'react';
import { Dialog } from '../components/Dialog';
import type { ConnectionSession } from './session';

export interface LogoutGuard {
  /** Disconnects, or asks first while the collection is reading. */
  request(): void;
  /** The question dialog while it is open, else null. */
  dialog: ReactNode;
}

/**
 * `collectionReading` tells whether a KREAM read is running now (the collection panel
 * supplies it; without one nothing is reading).
 */
export function useLogoutGuard(session: ConnectionSession, collectionReading: () => boolean): LogoutGuard {
  const [asking, setAsking] = useState(false);
  const keepReading = () => setAsking(false);
  return {
    request() {
      if (collectionReading()) setAsking(true);
      else void session.disconnect();
    },
    dialog: asking ? (
      <Dialog
        title="로그아웃할까요?"
        description="지금 KREAM 자료를 읽는 중입니다. 로그아웃하면 읽기가 멈춥니다. 마지막 쪽을 저장한 뒤 30분 안에 같은 계정으로 다시 로그인하면 이어서 읽고, 그보다 늦거나 읽기를 시작한 지 12시간이 지났으면 처음부터 다시 읽습니다."
        onClose={keepReading}
      >
        <div className="dialog-actions">
          <button type="button" className="button primary" data-autofocus onClick={keepReading}>
            계속 읽기
          </button>
          <button
            type="button"
            className="button danger"
            onClick={() => {
              setAsking(false);
              void session.disconnect();
            }}
          >
            로그아웃
          </button>
        </div>
      </Dialog>
    ) : null,
  };
}
