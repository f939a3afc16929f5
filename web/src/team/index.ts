// The team: members, categories, the team manager and invites.
export * from './inviteController';
export * from './memberCategories';
export * from './teamController';
export * from './teamMembers';
