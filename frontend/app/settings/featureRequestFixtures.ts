// Feature requests for the board's tests: request n has n votes.
import type { FeatureRequest } from './featureRequestBoard'

export const feature = (n: number, extra: Partial<FeatureRequest> = {}): FeatureRequest => ({
  id: `feat_${n}`,
  title: `Idea ${n}`,
  description: `Details ${n}`,
  voteCount: n,
  viewerHasVoted: false,
  ...extra,
})
