/*
 * Keeps a fixed table of direct-rule presets and answers from it: copies of all entries, one entry
 * by key, or a user's rules split by the preset they belong to. Classify builds an index from
 * normalised pattern to preset key on each call and looks each rule up in it; nothing here changes
 * the table.
 */
#include "preset/preset.h"

#include <unordered_map>

#include "base/strings.h"

namespace trelm::preset {
namespace {

// All returns this order as it stands and nothing sorts it, so a new entry must go in at its place
// by Name.
const std::vector<Preset>& Table() {
  static const std::vector<Preset> table{
      {.Name = "apple",
       .Summary = "Apple 系统服务、Game Center、Arcade、iCloud 同步可用性",
       .Title = "Apple",
       .Direct = {"*.apple.com", "*.icloud.com", "*.icloud-content.com", "*.cdn-apple.com",
                  "*.mzstatic.com", "*.aaplimg.com"},
       .Retired = {}},
      {.Name = "china-cdn",
       .Summary = "国内 App/视频/电商 CDN 可用性;只含品牌自控域",
       .Title = "China CDN",
       .Direct = {"*.alicdn.com", "*.taobao.com", "*.tmall.com", "*.jd.com", "*.bilibili.com", "*.bilivideo.com",
                  "*.douyin.com", "*.douyinpic.com", "*.bytecdn.cn"},
       .Retired = {}},
      {.Name = "douban",
       .Summary = "豆瓣(网页与 App)的页面与图片",
       .Title = "Douban",
       .Direct = {"*.douban.com", "*.doubanio.com", "*.douban.fm"},
       .Retired = {}},
      {.Name = "gaming",
       .Summary = "只含**纯字节**:游戏文件、客户端更新、云存档/创意工坊。商店与社区页面**刻意不在其中** —— 它们的 "
                  "HTML 走隧道,图片若走直连,同一个页面就会一半美国一半本地,区域判定与图片加载各自为政(2026-08-13 "
                  "真机上「商店图片全裂」正是这个机制)。",
       .Title = "Steam",
       .Direct = {"*.steamcontent.com", "*.steamusercontent.com", "steampipe.akamaized.net",
                  "client-update.akamai.steamstatic.com"},
       .Retired = {"*.steamstatic.com", "media.steampowered.com"}},
      {.Name = "tencent",
       .Summary = "微信、腾讯会议、QQ 的登录/消息/媒体可用性;不含任何人都能注册的腾讯云对象存储域",
       .Title = "Tencent",
       .Direct = {"*.qq.com", "*.tencent.com", "*.im.qcloud.com", "*.wechat.com", "*.qpic.cn", "*.gtimg.cn",
                  "*.gtimg.com", "*.weixin.qq.com", "*.qqmail.com"},
       .Retired = {}},
  };
  return table;
}

// Applied to table patterns and user rules alike; normalising one side alone would make equal
// rules miss each other.
std::string Normalized(std::string_view pattern) { return base::ToLower(base::TrimSpace(pattern)); }

}  // namespace

std::vector<std::string> Preset::AllDomains() const {
  std::vector<std::string> all = Direct;
  all.insert(all.end(), Retired.begin(), Retired.end());
  return all;
}

std::vector<Preset> All() { return Table(); }

std::optional<Preset> Lookup(std::string_view name) {
  for (const Preset& preset : Table()) {
    if (preset.Name == name) return preset;
  }
  return std::nullopt;
}

Classified Classify(const std::vector<std::string>& direct_rules) {
  std::unordered_map<std::string, std::string> owner;
  for (const Preset& preset : Table()) {
    // emplace keeps the first owner, so a pattern listed in two presets would count for the
    // earlier one.
    for (const std::string& pattern : preset.AllDomains()) owner.emplace(Normalized(pattern), preset.Name);
  }
  Classified out;
  for (const std::string& rule : direct_rules) {
    auto found = owner.find(Normalized(rule));
    if (found == owner.end()) {
      out.custom.push_back(rule);
    } else {
      out.grouped[found->second].push_back(rule);
    }
  }
  return out;
}

}  // namespace trelm::preset
