// The online guide's content: questions, cards and gates, walked by components/online-guide.js.
// Plain data; the engine reads it and never changes it. "{srv}" stands for the chosen server.
(function (root) {
  'use strict';

  // The community site's origin, as the page shell names it.
  function siteOrigin() {
    try {
      var meta = root.document && root.document.querySelector('meta[name="qel-site-origin"]');
      var v = meta && meta.getAttribute('content');
      if (v && /^https:\/\/[^/?#\s]+$/i.test(v)) return v;
    } catch (_) { /* no document: the default */ }
    return 'https://qel-site.example';
  }
  var SITE = siteOrigin();

  function ask(q, options, lead) {
    var n = { kind: 'ask', q: q, options: options };
    if (lead) n.lead = lead;
    return n;
  }
  function opt(t, to, set) {
    var o = { t: t, to: to };
    if (set) o.set = set;
    return o;
  }
  function gate(name, yes, no) {
    var n = { kind: 'gate', gate: name };
    if (yes) { n.yes = yes; n.no = no; }
    return n;
  }
  function card(fields) {
    var n = { kind: 'card', title: fields.title, steps: fields.steps || [], actions: fields.actions || [],
      nextLabel: fields.nextLabel };
    if (fields.lead) n.lead = fields.lead;
    if (fields.note) n.note = fields.note;
    if (fields.done) n.done = true; else n.next = fields.next;
    return n;
  }
  function act(id, label) { return { id: id, label: label }; }

  var nodes = {
    root: ask('你想做什么？', [
      opt('第一次联机，从头开始', 'gate_launcher', { goal: 'first', server: 'B' }),
      opt('装好联机插件', 'gate_launcher', { goal: 'install' }),
      opt('准备 / 更新线上模组', 'gate_dir', { goal: 'mods' }),
      opt('加入OOPZ语音频道', 'step_oopz', { goal: 'oopz' }),
      opt('A/B 组资格与安全分', 'ab_safety'),
      opt('连接服务器', 'connect_which'),
      opt('参加 REZI 考核', 'rezi_intro')
    ]),

    account_register: card({
      title: '注册网站账号',
      steps: [
        '点下方「打开官网注册」进入注册页，填一个能正常收信的 QQ 邮箱（官网只接受 @qq.com 邮箱），再点「发送验证码」。',
        '到邮箱里找 6 位验证码；没收到先翻垃圾箱，等页面倒计时结束后再重发。',
        '回官网填入验证码并点「验证并继续」。验证码只给自己用，不要告诉任何人，AI 助手也不例外。',
        '邮箱验证后设置昵称（2–20 个字符）、密码（6–20 位）并再输一次确认，头像可选，最后点「完成注册」。',
        '回到下载站，用刚注册的账号和密码登录；已经有账号就别再注册新的。'
      ],
      actions: [act('register', '打开官网注册'), act('qq-mail', '打开QQ邮箱')],
      nextLabel: '已有账号，继续登录',
      next: 'account_login'
    }),
    account_login: card({
      title: '登录下载站',
      steps: [
        '点下方「返回登录」，用官网账号和密码登录下载站。',
        '登录后教程会自己打开，接着选你要做的事。'
      ],
      nextLabel: '返回登录',
      done: true
    }),

    gate_launcher: gate('launcher', 'gate_plugin', 'step_install'),
    step_install: card({
      title: '安装 BeamMP 启动器',
      lead: 'BeamMP 启动器是联机的大门——它负责打开游戏并连上服务器。',
      steps: [
        '先确认电脑上已经装好 BeamNG.drive。',
        '到 BeamMP 官网下载启动器并安装。',
        '以后都从启动器进游戏，玩的时候别关启动器窗口。'
      ],
      actions: [act('beammp', '打开 BeamMP 官网'), act('skip-launcher', '装好了但检测不到，继续')],
      nextLabel: '装好了，重新检测',
      next: 'gate_launcher'
    }),
    gate_plugin: ask('启动器装好后，进游戏主菜单 →「模组管理器」，能看到 multiplayerbeammp 吗？', [
      opt('能看到，已启用', 'route_after_plugin'),
      opt('看不到 / 还没去看', 'step_plugin')
    ], '能看到并能勾选启用，就说明插件就绪了。'),
    step_plugin: card({
      title: '确认 BeamMP 游戏插件',
      lead: '通过启动器进游戏后，插件会被自动装进当前用户模组目录，一般不用手动折腾。',
      steps: [
        '用 BeamMP 启动器打开游戏，不要只从 Steam 直接启动。',
        '进主菜单的「模组管理器」，确认 multiplayerbeammp 已启用，「更多」里出现「多人游戏」。',
        '还是没有：退出游戏，用下方「启动 BeamMP 检查插件」重新进一次；仍不行就看官方安装说明，或重装启动器。'
      ],
      note: '本地 mods 目录放的是 BeamMP 插件；线上模组 ZIP 要放 BeamMP 的资源目录，两者别混。',
      actions: [act('launch', '启动 BeamMP 检查插件'), act('open-local', '打开本地模组文件夹'),
        act('beammp-guide', '查看官方安装说明')],
      nextLabel: '插件弄好了，继续',
      next: 'gate_plugin'
    }),
    route_after_plugin: gate('after_plugin'),
    gate_dir: gate('dir', 'gate_mods', 'step_dir'),
    step_dir: card({
      title: '把下载站指向 BeamMP 资源目录',
      lead: '下载站得知道把模组 ZIP 放哪，才会和 BeamMP 用同一份资源。',
      steps: [
        '找到 BeamMP 的 Resources 资源目录。',
        '把下载站的下载路径设成它，别设成 BeamNG 的本地 mods 目录。',
        '两者不一致时，用下方「使用识别到的目录」一键设置，或到下载站底部手动选择。'
      ],
      actions: [act('apply-path', '使用识别到的目录'), act('open-online', '打开线上模组文件夹'),
        act('download-page', '去下载站手动设置'), act('skip-dir', '先跳过，继续')],
      nextLabel: '目录弄好了，继续',
      next: 'gate_dir'
    }),
    gate_mods: ask('下载站里的线上模组，都下载更新完成了吗？', [
      opt('都已经是「已就绪」', 'route_after_mods'),
      opt('还没有 / 不确定', 'step_mods')
    ], '模组就绪后进服才不会被卡资源加载。'),
    step_mods: card({
      title: '下载 / 更新线上模组',
      lead: '下载站会按 SHA256 核对文件，只下载缺失或过期的，放心点。',
      steps: [
        '在下载站核对待下载清单，然后开始更新。',
        '等每个模组都显示「已就绪」。',
        'ZIP 原样留在 Resources 目录里，不要解压，也不要再套一层文件夹。'
      ],
      actions: [act('review-bundle', '核对待下载清单'), act('download-page', '去下载站操作')],
      nextLabel: '模组都好了，继续',
      next: 'route_after_mods'
    }),
    route_after_mods: gate('after_mods'),

    step_oopz: card({
      title: '加入OOPZ语音频道',
      steps: [
        '打开OOPZ客户端并登录账号。',
        '加入社区的语音频道。',
        '进入频道后，按频道提示加入语音房间，并检查麦克风和耳机。'
      ],
      actions: [act('oopz', '下载 Oopz')],
      nextLabel: '已加入，继续',
      next: 'route_after_oopz'
    }),
    route_after_oopz: gate('after_oopz'),

    connect_which: ask('你要连接哪个服务器？', [
      opt('B 服', 'step_connect', { server: 'B' }),
      opt('A 服', 'gate_conn_a', { server: 'A' }),
      opt('C/Q 服', 'gate_conn_acq', { server: 'CQ' })
    ]),
    gate_conn_a: ask('你的 A 组资格当前有效吗？', [
      opt('资格有效，继续连接', 'step_connect'),
      opt('查看资格与安全分规则', 'ab_safety')
    ], '安全分达到 500 自动获得、低于 500 自动取消；封禁、撤销及人工暂停仍有效。'),
    gate_conn_acq: ask('你的 C/Q 白名单通过了吗？', [
      opt('通过了', 'step_connect'),
      opt('还没有', 'gate_rezi_before')
    ]),
    step_connect: card({
      title: '连接服务器',
      lead: '准备进 {srv}。',
      steps: [
        '用 BeamMP 打开游戏，进「更多 → 多人游戏」。',
        '在官网上选好 {srv}，按官网给的方式连接；手动输入时用「直接连接」。',
        '第一次加载资源会比较久，耐心等；出错时把游戏里的提示原样记下来。'
      ],
      note: '服务器地址、端口、人数，都以官网页面为准。',
      actions: [act('website', '打开官网选服务器'), act('launch', '启动 BeamMP')],
      nextLabel: '已经进服了',
      next: 'done'
    }),
    ab_safety: card({
      title: 'A/B 组资格与安全分',
      lead: 'B 组申请通过即可获得资格，新用户初始安全分为 200。',
      steps: [
        '安全分达到 500（含 500）自动获得 A 组，低于 500 自动取消，A 组不用另外申请。',
        'B 组不会因为分低被取消；安全分跟着账号走，断线重连也不会丢。',
        '每赢一局符合条件的警匪对局加 5 分；在线时长和里程不加分。',
        'REZI 首次通过会把安全分设为 700；封禁、撤销和人工暂停不看分数，始终有效。'
      ],
      actions: [act('website', '打开官网查看资格')],
      nextLabel: '查看胜局加分条件',
      next: 'safety_win'
    }),
    safety_win: card({
      title: '警匪胜局加分条件',
      lead: '以下条件全部满足时，每次胜局奖励 5 分。',
      steps: [
        '这一局开启了安全分，并且持续至少 60 秒。',
        '你在获胜一方，结算时在线且存活；普通警察和重装警察一样算，获胜方不要求有重装警察。',
        '本局用过违禁配件的玩家不加分。',
        '重生过的警察，重生后还不能有已确认的责任扣分。',
        '在线时长和里程不加分，断线重连不影响已有的分。'
      ],
      nextLabel: '了解了',
      next: 'done'
    }),
    done: card({
      title: '搞定！',
      lead: '你已经走完了这条线，祝玩得开心。',
      steps: [
        '申请通过即获得 B 组资格。',
        '安全分到 500 自动获得 A 组，低于 500 自动取消；B 组不会因为分低被取消。',
        '安全分记在账号资料里，断线重连也保留。',
        'REZI 首次通过会把安全分设为 700。',
        '封禁、撤销和人工暂停仍然有效。'
      ],
      nextLabel: '结束教程',
      done: true
    }),

    gate_rezi_before: ask('你通过 REZI 考核了吗？', [
      opt('已经通过', 'step_connect'),
      opt('还没考 / 不确定', 'rezi_intro')
    ], 'C/Q 白名单按 REZI 考核与申请流程办理；A 组按安全分自动判定。'),
    rezi_intro: card({
      title: 'REZI 考核 · 先看规则',
      lead: 'REZI 首次通过可将安全分设为 700；A 组按 500 分门槛自动判定。考核准备流程如下：',
      steps: [
        '先满足 B 组资格（已经有了就跳过）。',
        '在下载站工具箱里下载 REZI 模组，离线启用。',
        '用默认警车跑「High Speed Rezi」情景模式，3:45 以内完成并全程录像（被下白名单后复考要 3:35 以内）。',
        '把视频传到 B 站，简介写明游戏账号和官网账号，并打开视频水印，否则不予通过。',
        '在官网的 REZI 审核入口提交你的 B 站 UID 和视频链接。'
      ],
      note: '推荐用即时回放 4 分半录；有问题看官网「规则与帮助」或群公告。',
      nextLabel: '了解规则，开始准备',
      next: 'rezi_mod'
    }),
    rezi_mod: card({
      title: '下载 REZI 模组',
      lead: 'REZI 文件要放进线下的本地模组目录并启用。',
      steps: [
        '优先用你设置过的本地模组目录；没设置的话，点下载会先让你选目录。',
        '下载完成后，进游戏「模组管理器」启用 REZI 模组。'
      ],
      actions: [act('rezi-download', '下载 REZI 模组')],
      nextLabel: '模组下载并启用了',
      next: 'rezi_run'
    }),
    rezi_run: card({
      title: '跑出达标成绩',
      lead: '用默认警车，在 High Speed Rezi 情景模式里跑进时限。',
      steps: ['进入 High Speed Rezi 情景模式，使用默认警车。', '成绩 3:45 以内通过，全程录像；被下白名单复考需 3:35 以内。'],
      nextLabel: '成绩达标了',
      next: 'rezi_upload'
    }),
    rezi_upload: card({
      title: '把视频传到 B 站',
      lead: '记得开视频水印、简介标明账号，否则审核不通过。',
      steps: ['上传成绩视频到 B 站。', '简介里标明你的游戏 / 官网账户名。', '确认视频水印已打开。'],
      nextLabel: '传好了',
      next: 'rezi_apply'
    }),
    rezi_apply: card({
      title: '提交 REZI 申请',
      lead: '把成绩视频和 UID 一起交上去。',
      steps: ['打开官网的申请页面。', '按 REZI 审核入口要求填写 B 站 UID 和视频链接。', '提交后等待管理员审核。'],
      actions: [act('website', '打开官网提交')],
      nextLabel: '已提交，等审核',
      next: 'rezi_wait'
    }),
    rezi_wait: card({
      title: '等待 REZI 审核',
      lead: 'REZI 首次通过会把安全分设为 700，A 组随安全分自动判定。',
      steps: ['到官网查看审核结果与账号资格；封禁、撤销及人工暂停仍有效。', 'C/Q 资格按对应分组的申请流程办理。'],
      actions: [act('website', '打开官网查状态')],
      nextLabel: 'REZI 审核通过了',
      next: 'ab_safety'
    })
  };

  root.OnlineGuideData = {
    contentVersion: '2026-11-13-ab-safety',
    start: 'root',
    links: {
      beammp: 'https://beammp.com/',
      oopz: 'https://oopz.cn/',
      beammpGuide: 'https://docs.beammp.com/game/getting-started/',
      website: SITE
    },
    rezi: { url: root.Lib.reziUrl('', SITE), file: root.Lib.REZI_FILE },
    nodes: nodes
  };
})(typeof window !== 'undefined' ? window : globalThis);
