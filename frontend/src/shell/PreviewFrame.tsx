// The browser preview: what a plain browser shows past the sign-in screen, where no
// desktop shell is present. Only the inventory screens are offered, and they work on
// the synthetic store kept in this browser's local storage; every feature that needs
// the installed program refuses with its own unavailable message.
import { useState } from 'react';
import { Brand } from '../components/Brand';
import { ActivityScreen } from '../inventory/ActivityScreen';
import { InventoryScreen } from '../inventory/InventoryScreen';
import { RecoveryScreen } from '../inventory/RecoveryScreen';

type PreviewScreen = 'inventory' | 'data' | 'activity';

const PREVIEW_SCREENS: ReadonlyArray<readonly [PreviewScreen, string]> = [
  ['inventory', '재고 관리'],
  ['data', '자료 · 복구'],
  ['activity', '작업 기록'],
];

export interface PreviewFrameProps {
  workspace: string;
  /** Goes back to the sign-in screen. */
  onLeave: () => void;
}

export function PreviewFrame({ workspace, onLeave }: PreviewFrameProps) {
  const [current, setCurrent] = useState<PreviewScreen>('inventory');
  return (
    <div className="preview-frame">
      <header className="preview-bar glass">
        <Brand />
        <nav aria-label="미리보기 화면">
          {PREVIEW_SCREENS.map(([id, label]) => (
            <button
              key={id}
              type="button"
              className="button"
              aria-current={id === current ? 'page' : undefined}
              onClick={() => setCurrent(id)}
            >
              {label}
            </button>
          ))}
        </nav>
        <button type="button" className="button" onClick={onLeave}>
          로그인 화면으로
        </button>
      </header>
      <p className="notice preview-note" role="note">
        브라우저 미리보기입니다. 이 브라우저에 저장된 시험 자료만 보이며 NIVRA 앱의 실제 자료에는 접근하지 않습니다.
      </p>
      <main className={current === 'inventory' ? 'main-area fit' : 'main-area'}>
        {current === 'inventory' ? (
          <InventoryScreen workspace={workspace} onOpenRecovery={() => setCurrent('data')} />
        ) : current === 'data' ? (
          <RecoveryScreen workspace={workspace} />
        ) : (
          <ActivityScreen workspace={workspace} />
        )}
      </main>
    </div>
  );
}
