// "작업 기록": this run's inventory results, newest first (at most 100), cleared when
// the workspace or the sign-in changes.
import { useMemo } from 'react';
import type { InventoryAdapter } from './adapter';
import { inventoryController, useInventoryView } from './inventoryController';
import { fullTime } from './timeText';

const two = (n: number) => String(n).padStart(2, '0');

export interface ActivityScreenProps {
  workspace?: string;
  generation?: number | null;
  adapter?: InventoryAdapter;
}

export function ActivityScreen({ workspace = 'lab-main', generation = null, adapter }: ActivityScreenProps) {
  const controller = useMemo(() => inventoryController(workspace, generation, adapter), [workspace, generation, adapter]);
  const { activity } = useInventoryView(controller);
  return (
    <section className="activity-screen" aria-labelledby="activity-title">
      <header className="page-header">
        <h1 id="activity-title">작업 기록</h1>
        <span className="count">{`${activity.length}건`}</span>
        <span className="hint">최근 100건</span>
      </header>
      {activity.length === 0 ? (
        <div className="empty-state">
          <strong>아직 기록이 없습니다</strong>
          <p>재고를 저장하거나 자료를 가져오면 여기에 남습니다.</p>
        </div>
      ) : (
        <ol className="activity-list" aria-label="작업 기록 목록">
          {activity.map((entry) => {
            const at = new Date(entry.at);
            return (
              <li key={entry.id}>
                <time dateTime={at.toISOString()} title={fullTime(at)}>{`${two(at.getHours())}:${two(at.getMinutes())}`}</time>
                <span>{entry.text}</span>
              </li>
            );
          })}
        </ol>
      )}
      <p className="form-note">이 기록에는 재고 저장과 자료 가져오기만 남습니다. 입찰·가격 변경 결과는 KREAM+ 입찰 화면의 결과에서 확인하세요.</p>
      <p className="form-note">이 기록은 실행 중에만 보이며 작업공간을 바꾸면 지워집니다. 저장된 재고는 유지됩니다.</p>
    </section>
  );
}
